#!/usr/bin/env python3
"""Writes a deterministic sample kernel payload: text, runs of zeros, A32
branch instructions and pseudo-random bytes, so that the compressed stream
exercises literals, matches and the ARM branch converter."""
import random
import struct
import sys


def sample(size: int) -> bytes:
    rng = random.Random(20261226)
    out = bytearray()
    text = b"Orvik sample payload: not a kernel, only bytes to wrap.\n"
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            out += text * rng.randrange(1, 8)
        elif kind == 1:
            out += bytes(rng.randrange(16, 4096))
        elif kind == 2:
            for _ in range(rng.randrange(8, 256)):
                # BL with a random offset: what the branch converter rewrites.
                out += struct.pack("<I", 0xEB000000 | rng.randrange(1 << 24))
        else:
            out += rng.randbytes(rng.randrange(16, 2048))
    return bytes(out[:size])


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(sample(int(sys.argv[2])))
