"""The SFTP version 3 framing the scripted test servers share: packets on
stdin and stdout, strings, status replies and a reader of request bodies."""
import struct
import sys

STATUS, HANDLE, DATA, NAME, ATTRS, EXT_REPLY = 101, 102, 103, 104, 105, 201

inp, out = sys.stdin.buffer, sys.stdout.buffer


def read_exact(n):
    """n bytes of stdin; the client hung up (the script ends) when short."""
    buf = b""
    while len(buf) < n:
        chunk = inp.read(n - len(buf))
        if not chunk:
            sys.exit(0)
        buf += chunk
    return buf


def read_packet():
    n = struct.unpack(">I", read_exact(4))[0]
    return read_exact(n)


def send_raw(body):
    out.write(struct.pack(">I", len(body)) + body)
    out.flush()


def send(kind, rid, payload=b""):
    send_raw(struct.pack(">BI", kind, rid) + payload)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg="", lang=""):
    send(STATUS, rid, struct.pack(">I", code) + string(msg) + string(lang))


class Reader:
    def __init__(self, body):
        self.b, self.i = body, 0

    def u32(self):
        v = struct.unpack(">I", self.b[self.i:self.i + 4])[0]
        self.i += 4
        return v

    def u64(self):
        v = struct.unpack(">Q", self.b[self.i:self.i + 8])[0]
        self.i += 8
        return v

    def string(self):
        n = self.u32()
        v = self.b[self.i:self.i + n]
        self.i += n
        return v
