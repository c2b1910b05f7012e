#!/usr/bin/env python3
"""Finishes a test kernel file: the linked code, optionally followed by
filler up to a chosen size, with its header's size and CRC-32 words set.

Usage: make_kernel.py CODE.bin OUT [--size N] [--filler FILE ...]

Without --size the kernel is the code alone. With --size N the code is
followed by filler up to N bytes: the bytes of the --filler files in turn
(real ARM code, so that the payload compresses like a kernel), or, without
filler files, pseudo-random bytes from a fixed seed.
"""
import argparse
import random
import struct
import sys
import zlib

HEADER_MAGIC = b"OTKH"


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("code")
    p.add_argument("out")
    p.add_argument("--size", type=lambda s: int(s, 0))
    p.add_argument("--filler", nargs="*", default=[])
    a = p.parse_args()
    data = bytearray(open(a.code, "rb").read())
    at = data.find(HEADER_MAGIC)
    if at < 0 or at > 64:
        print("make_kernel: no test-kernel header near the start", file=sys.stderr)
        return 1
    if a.size is not None:
        if a.size < len(data):
            print(f"make_kernel: the code alone is {len(data)} bytes, more than {a.size}", file=sys.stderr)
            return 1
        need = a.size - len(data)
        if a.filler:
            chunks = []
            while need > 0:
                for path in a.filler:
                    part = open(path, "rb").read(need)
                    chunks.append(part)
                    need -= len(part)
                    if need <= 0:
                        break
            data += b"".join(chunks)
        else:
            data += random.Random(0x0e1a).randbytes(need)
    while len(data) % 4:
        data.append(0)
    struct.pack_into("<II", data, at + 4, len(data), 0)
    struct.pack_into("<I", data, at + 8, zlib.crc32(bytes(data)) & 0xffffffff)
    with open(a.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
