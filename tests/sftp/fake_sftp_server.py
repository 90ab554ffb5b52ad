#!/usr/bin/env python3
"""A scripted SFTP server for the client's tests, run by sshd as the "sftp"
subsystem: `fake_sftp_server.py SCENARIO [SIZE]`. It serves one made-up file,
/data, whose byte at offset i is i % 251, and otherwise misbehaves the way
the scenario says (short reads, failing writes, silence, malformed replies).
It reads requests from stdin and writes replies to stdout, nothing else."""
import os
import struct
import sys

# The shared framing lives beside the test support code; sshd runs this
# script from the source tree, where nothing may be written.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sftp_wire import (  # noqa: E402
    STATUS, HANDLE, DATA, NAME, ATTRS, out, read_exact, send_raw, send, string, status, Reader)

scenario = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20


def data_at(offset, n):
    return bytes((offset + i) % 251 for i in range(n))


def file_attrs(sz):
    return struct.pack(">IQI", 0x1 | 0x4, sz, 0o100644)


def name_entry(name):
    if isinstance(name, str):
        name = name.encode()
    return string(name) + string(b"-rw-r--r-- " + name) + struct.pack(">I", 0)


# INIT and VERSION.
n = struct.unpack(">I", read_exact(4))[0]
read_exact(n)
if scenario == "garbage-version":
    send_raw(struct.pack(">BI", STATUS, 3))
elif scenario == "version-2":
    send_raw(struct.pack(">BI", 2, 2))
elif scenario == "truncated-version":
    send_raw(struct.pack(">BI", 2, 3) + string("posix-rename@openssh.com") + struct.pack(">I", 50) + b"1")
else:
    send_raw(struct.pack(">BI", 2, 3))

written = {}
listed = 0
while True:
    n = struct.unpack(">I", read_exact(4))[0]
    body = read_exact(n)
    kind, rid = struct.unpack(">BI", body[:5])
    r = Reader(body[5:])
    if scenario == "hangup":
        sys.exit(0)
    if scenario == "huge-length":
        out.write(struct.pack(">I", 0xFFFFFFF0) + struct.pack(">BI", STATUS, rid))
        out.flush()
        continue
    if scenario == "unknown-id":
        status(rid + 1000, 0)
        continue
    if kind == 16:  # REALPATH
        path = r.string()
        send(NAME, rid, struct.pack(">I", 1) + name_entry(b"/" + path.lstrip(b"/.")))
    elif kind in (7, 17):  # LSTAT, STAT
        path = r.string()
        if scenario == "wrong-type":
            send(HANDLE, rid, string("h1"))
        elif scenario == "attrs-bomb":
            send(ATTRS, rid, struct.pack(">II", 0x80000000, 1 << 30) + b"\0" * 16)
        elif scenario == "hostile-text":
            status(rid, 2, "No such\x1b[31m file\r\n" + "A" * 5000 + "\xff")
        elif scenario == "hostile-names" and path != b"/data":
            send(ATTRS, rid, struct.pack(">II", 0x4, 0o40755))
        elif path == b"/data":
            send(ATTRS, rid, file_attrs(size))
        else:
            status(rid, 2, "No such file")
    elif kind == 3:  # OPEN
        path = r.string()
        send(HANDLE, rid, string("f" + path.decode(errors="replace")[-8:]))
    elif kind == 11:  # OPENDIR
        r.string()
        send(HANDLE, rid, string("dir"))
    elif kind == 12:  # READDIR
        r.string()
        if scenario == "truncated-name":
            send(NAME, rid, struct.pack(">I", 1) + struct.pack(">I", 1000) + b"short" * 4)
        elif scenario == "absurd-count":
            send(NAME, rid, struct.pack(">I", 0x7FFFFFFF) + name_entry("a"))
        elif scenario == "endless-readdir":
            batch = b"".join(name_entry("f%d" % (listed + i)) for i in range(100))
            listed += 100
            send(NAME, rid, struct.pack(">I", 100) + batch)
        elif scenario == "hostile-names" and listed == 0:
            # Names no real folder holds, which a careless client would turn
            # into paths outside the folder listed.
            names = [b".", b"..", b"plain.txt", b"a/b", b"../../etc/passwd", b"..", b"x\0y",
                     b"back\\..\\..\\slash", b"trail ", b"ctl\x1b[31m", b"A" * 10000,
                     b".zevrin-0123456789abcdef.partial", b"", b"/abs"]
            listed = len(names)
            send(NAME, rid, struct.pack(">I", len(names)) + b"".join(name_entry(n) for n in names))
        elif scenario == "huge-names":
            # One entry per reply, its name and long name near the packet
            # limit, for ever: only a bound on the listing's bytes ends it.
            big = b"N%d-" % listed + b"n" * (120 * 1024)
            listed += 1
            send(NAME, rid, struct.pack(">I", 1) + string(big) + string(big) + struct.pack(">I", 0))
        elif scenario == "long-name" and listed == 0:
            listed = 4
            names = [b".", b"..", b"L" * 4097, b"data"]
            send(NAME, rid, struct.pack(">I", len(names)) + b"".join(name_entry(n) for n in names))
        elif scenario == "empty-readdir":
            send(NAME, rid, struct.pack(">I", 0))
        elif listed == 0:
            listed = 3
            send(NAME, rid, struct.pack(">I", 3) + name_entry(".") + name_entry("..") + name_entry("data"))
        else:
            status(rid, 1, "End of file")
    elif kind == 5:  # READ
        r.string()
        offset, length = r.u64(), r.u32()
        if scenario == "silent":
            continue
        if offset >= size:
            status(rid, 1, "End of file")
            continue
        if scenario == "oversized-data":
            send(DATA, rid, string(data_at(offset, length + 10)))
            continue
        if scenario == "empty-data":
            send(DATA, rid, string(b""))
            continue
        n = min(length, size - offset)
        if scenario == "short-reads":
            # A third of what was asked, never at a request boundary, and
            # sometimes a single byte: the client must ask for the rest.
            n = max(1, min(n, length // 3 if offset % 3 else 1))
        send(DATA, rid, string(data_at(offset, n)))
    elif kind == 6:  # WRITE
        r.string()
        offset = r.u64()
        chunk = r.string()
        if scenario == "silent":
            continue
        if scenario == "write-fails" and offset >= (1 << 20):
            status(rid, 4, "disk full")
            continue
        written[offset] = len(chunk)
        status(rid, 0)
    elif kind == 4:  # CLOSE
        r.string()
        status(rid, 0)
    else:
        status(rid, 8, "Operation unsupported")
