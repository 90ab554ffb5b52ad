#!/usr/bin/env python3
"""A shim between sshd and OpenSSH's real sftp-server, run by sshd as the
"sftp" subsystem, that makes the server behave as older, stricter or stuck
servers do:

  sftp_shim.py [OPTIONS] -- SFTP_SERVER [ARGS...]

  --no-extensions        VERSION reaches the client without any extension
                         (no posix-rename, fsync, limits...)
  --delay TYPE:MS        each request of TYPE waits MS milliseconds before the
                         server sees it (and so does every request after it)
  --hold TYPE:FLAG       requests of TYPE wait, in order, while the file FLAG
                         exists; requests of other types pass them
  --no-read-while FLAG   while FLAG exists, nothing more is read from the
                         client (its sends fill the channel and then block)
  --no-reply-while FLAG  while FLAG exists, the server's replies are kept back
                         (it goes on reading and working)
  --count FILE           appends each request's type name to FILE, a line each

TYPE is a request name (OPEN, READ, WRITE, RENAME, EXTENDED, ...) or its
number. Flag files are made and removed by the test, so a test says when a
fault starts and ends instead of sleeping until it shows."""
import argparse
import os
import struct
import subprocess
import sys
import threading
import time

TYPES = {
    "INIT": 1, "OPEN": 3, "CLOSE": 4, "READ": 5, "WRITE": 6, "LSTAT": 7, "FSTAT": 8,
    "SETSTAT": 9, "FSETSTAT": 10, "OPENDIR": 11, "READDIR": 12, "REMOVE": 13, "MKDIR": 14,
    "RMDIR": 15, "REALPATH": 16, "STAT": 17, "RENAME": 18, "READLINK": 19, "SYMLINK": 20,
    "EXTENDED": 200,
}
NAMES = {v: k for k, v in TYPES.items()}
VERSION = 2
POLL = 0.02


def request_type(text):
    return int(text) if text.isdigit() else TYPES[text.upper()]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--no-extensions", action="store_true")
    p.add_argument("--delay", action="append", default=[])
    p.add_argument("--hold", action="append", default=[])
    p.add_argument("--no-read-while")
    p.add_argument("--no-reply-while")
    p.add_argument("--count")
    p.add_argument("server", nargs=argparse.REMAINDER)
    a = p.parse_args()
    if a.server and a.server[0] == "--":
        a.server = a.server[1:]
    if not a.server:
        p.error("the sftp-server command is missing")
    a.delays = {}
    for d in a.delay:
        t, ms = d.split(":", 1)
        a.delays[request_type(t)] = int(ms) / 1000.0
    a.holds = {}
    for h in a.hold:
        t, flag = h.split(":", 1)
        a.holds[request_type(t)] = flag
    return a


def read_exact(f, n):
    buf = b""
    while len(buf) < n:
        chunk = f.read(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_packet(f):
    head = read_exact(f, 4)
    if head is None:
        return None
    body = read_exact(f, struct.unpack(">I", head)[0])
    return None if body is None else head + body


def wait_while(flag):
    while flag and os.path.exists(flag):
        time.sleep(POLL)


def strip_extensions(packet):
    if len(packet) >= 9 and packet[4] == VERSION:
        body = packet[4:9]  # type and version, nothing after them
        return struct.pack(">I", len(body)) + body
    return packet


def main():
    a = parse_args()
    server = subprocess.Popen(a.server, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    out = sys.stdout.buffer
    out_lock = threading.Lock()
    count_lock = threading.Lock()

    send_lock = threading.Lock()
    held_lock = threading.Lock()
    held = {}  # flag -> packets waiting for it, in order

    def write_server(packet):
        with send_lock:
            server.stdin.write(packet)

    def release(flag):
        wait_while(flag)
        while True:
            with held_lock:
                if not held[flag]:
                    del held[flag]
                    return
                packet = held[flag].pop(0)
            write_server(packet)

    def to_server():
        inp = sys.stdin.buffer
        while True:
            wait_while(a.no_read_while)
            packet = read_packet(inp)
            if packet is None:
                break
            kind = packet[4] if len(packet) > 4 else 0
            if a.count:
                with count_lock, open(a.count, "a") as f:
                    f.write(NAMES.get(kind, str(kind)) + "\n")
            if kind in a.delays:
                time.sleep(a.delays[kind])
            flag = a.holds.get(kind)
            if flag:
                with held_lock:
                    if flag in held:
                        held[flag].append(packet)
                        continue
                    if os.path.exists(flag):
                        held[flag] = [packet]
                        threading.Thread(target=release, args=(flag,), daemon=True).start()
                        continue
            write_server(packet)
        with send_lock:
            server.stdin.close()

    def from_server():
        first = True
        while True:
            packet = read_packet(server.stdout)
            if packet is None:
                break
            if first and a.no_extensions:
                packet = strip_extensions(packet)
            first = False
            wait_while(a.no_reply_while)
            with out_lock:
                out.write(packet)
                out.flush()

    t = threading.Thread(target=from_server, daemon=True)
    t.start()
    try:
        to_server()
    except (BrokenPipeError, OSError):
        pass
    t.join()
    server.wait()


if __name__ == "__main__":
    main()
