#!/usr/bin/env python3
"""A scripted SFTP server for the file manager's transfer tests, run by sshd
as the "sftp" subsystem: `fake_tree_server.py SCENARIO`. It serves a made-up
tree under /tree that no real server would hold:

  names   /tree lists hostile names ("..", "a/b", control characters, a
          10,000-byte name, a temporary name) beside one plain file
  deep    every folder /tree/d/d/... holds one more folder "d", without end
  loop    /tree/a/up claims to be a folder that lists /tree again
  grows   /tree/f claims 1000 bytes but its reads go on to 5000
  shrinks /tree/f claims 5000 bytes but its reads end at 1000
  nosize  /tree/f has no size in its attributes; its reads go to 5000
  silent  /tree/f claims 1 MiB; reads past the first 64 KiB get no answer

File bytes: byte i of a file is i % 251. Requests come on stdin, replies go
to stdout, nothing else."""
import os
import struct
import sys

# The shared framing lives beside the test support code; sshd runs this
# script from the source tree, where nothing may be written.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sftp_wire import (  # noqa: E402
    HANDLE, DATA, NAME, ATTRS, read_exact, send, string, status, Reader)

scenario = sys.argv[1]
DIR, FILE = "dir", "file"
HOSTILE = [b".", b"..", b"plain.txt", b"a/b", b"../../etc/passwd", b"x\0y", b"back\\..\\..\\slash",
           b"ctl\x1b[31m", b"A" * 10000, b".zevrin-0123456789abcdef.partial", b"", b"/abs"]


def attrs(kind, size=0):
    if kind == DIR:
        return struct.pack(">II", 0x4, 0o40755)
    if scenario == "nosize":
        return struct.pack(">II", 0x4, 0o100640)
    return struct.pack(">IQI", 0x1 | 0x4, size, 0o100640)


def name_entry(name, kind=FILE, size=0):
    return string(name) + string(b"?") + attrs(kind, size)


def claimed_size():
    return {"grows": 1000, "shrinks": 5000, "silent": 1 << 20}.get(scenario, 100)


def served_size():
    return {"grows": 5000, "shrinks": 1000, "nosize": 5000, "silent": 1 << 20}.get(scenario, 100)


def lookup(path):
    """(kind, size) of a path, or None."""
    if path == b"/tree":
        return (DIR, 0)
    parts = path[len(b"/tree/"):].split(b"/") if path.startswith(b"/tree/") else None
    if parts is None:
        return None
    if scenario == "deep":
        return (DIR, 0) if all(p == b"d" for p in parts) else None
    if scenario == "loop":
        # /tree/a/up/a/up/...: "up" claims to be a folder listing /tree.
        last = parts[-1]
        if last in (b"a", b"up"):
            return (DIR, 0)
        if last == b"f":
            return (FILE, claimed_size())
        return None
    if len(parts) == 1 and (parts[0] == b"f" or parts[0] == b"plain.txt"):
        return (FILE, claimed_size())
    return None


def listing(path):
    if scenario == "names":
        return [(n, FILE) for n in HOSTILE]
    if scenario == "deep":
        return [(b".", DIR), (b"..", DIR), (b"d", DIR)]
    if scenario == "loop":
        last = path.rsplit(b"/", 1)[-1]
        if last == b"a":
            return [(b"up", DIR)]
        return [(b"a", DIR), (b"f", FILE)]
    return [(b"f", FILE)]


n = struct.unpack(">I", read_exact(4))[0]
read_exact(n)
send(2, 3)  # VERSION 3, no extensions

handles = {}
next_handle = 0
while True:
    n = struct.unpack(">I", read_exact(4))[0]
    body = read_exact(n)
    kind, rid = struct.unpack(">BI", body[:5])
    r = Reader(body[5:])
    if kind == 16:  # REALPATH
        r.string()
        send(NAME, rid, struct.pack(">I", 1) + name_entry(b"/", DIR))
    elif kind in (7, 17):  # LSTAT, STAT
        found = lookup(r.string())
        if found is None:
            status(rid, 2, "No such file")
        else:
            send(ATTRS, rid, attrs(*found))
    elif kind == 11:  # OPENDIR
        path = r.string()
        if lookup(path) != (DIR, 0):
            status(rid, 2, "No such file")
            continue
        next_handle += 1
        h = b"d%d" % next_handle
        handles[h] = ["dir", listing(path)]
        send(HANDLE, rid, string(h))
    elif kind == 12:  # READDIR
        h = r.string()
        entry = handles.get(h)
        if entry is None or not entry[1]:
            status(rid, 1, "End of file")
            continue
        names, entry[1] = entry[1], []
        send(NAME, rid, struct.pack(">I", len(names)) +
             b"".join(name_entry(nm, k, claimed_size() if k == FILE else 0) for nm, k in names))
    elif kind == 3:  # OPEN
        path = r.string()
        found = lookup(path)
        if found is None or found[0] != FILE:
            status(rid, 2, "No such file")
            continue
        next_handle += 1
        h = b"f%d" % next_handle
        handles[h] = ["file", None]
        send(HANDLE, rid, string(h))
    elif kind == 5:  # READ
        r.string()
        offset, length = r.u64(), r.u32()
        if scenario == "silent" and offset >= 65536:
            continue
        size = served_size()
        if offset >= size:
            status(rid, 1, "End of file")
            continue
        count = min(length, size - offset)
        send(DATA, rid, string(bytes((offset + i) % 251 for i in range(count))))
    elif kind == 4:  # CLOSE
        handles.pop(r.string(), None)
        status(rid, 0)
    else:
        status(rid, 8, "Operation unsupported")
