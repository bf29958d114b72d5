#!/usr/bin/env python3
"""Writes a tar archive for the extraction tests: most kinds end with one hostile entry.

Usage: hostile_tar.py KIND OUTPUT, where KIND is one of the names in ENTRIES.
"""
import io
import sys
import tarfile


def regular(name, data=b"payload\n", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    return info, data


def special(name, kind, target="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    info.mode = mode
    return info, None


# Each kind: the entries in order; the last one is the hostile one.
ENTRIES = {
    "absolute": [regular("fine.txt"), regular("/tmp/hushpost-escape.txt")],
    "dotdot": [regular("fine.txt"), regular("../escape.txt")],
    "through-link": [special("fine", tarfile.DIRTYPE, mode=0o755),
                     special("fine/out", tarfile.SYMTYPE, target=".."),
                     regular("fine/out/escape.txt")],
    "hard-link": [regular("fine.txt"), special("passwd", tarfile.LNKTYPE, target="/etc/passwd")],
    "device": [regular("fine.txt"), special("null", tarfile.CHRTYPE)],
    "setuid": [regular("fine.txt"), regular("tool", b"#!/bin/sh\n", mode=0o4755)],
    "hidden": [regular("fine.txt"), regular(".bashrc")],
    # Ten entries of a 160,000-byte name: a tiny drop once compressed.
    "deep": [regular("a/" * 80000 + "x") for _ in range(10)],
    # A name the file system refuses, with a terminal escape in it: libarchive quotes it.
    "escape": [regular("fine.txt"), regular("\x1b]2;owned\x07" + "x" * 300)],
    # Not hostile: modes wide open, for the umask to narrow.
    "modes": [special("open", tarfile.DIRTYPE, mode=0o777),
              regular("open/file", mode=0o666),
              regular("open/tool", b"#!/bin/sh\n", mode=0o755)],
    # Not hostile: two files at the top level.
    "files": [regular("first.txt", b"first\n" * 1000), regular("second.txt")],
}


def main():
    kind, output = sys.argv[1], sys.argv[2]
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for info, data in ENTRIES[kind]:
            if info.type == tarfile.CHRTYPE:
                info.devmajor, info.devminor = 1, 3
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    with open(output, "wb") as out:
        out.write(buffer.getvalue())


if __name__ == "__main__":
    main()
