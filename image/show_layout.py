#!/usr/bin/env python3
"""Prints the layout of an Orvik boot image file: header words, PE sections,
extension table, payload stream, size word and the image's own overhead."""
import struct
import sys


def main(path):
    with open(path, "rb") as f:
        b = f.read()
    w = lambda o: struct.unpack_from("<I", b, o)[0]
    print(f"{path}: {len(b)} bytes ({len(b):#x})")
    names = {0x24: "boot-image magic", 0x28: "load address", 0x2c: "image end",
             0x30: "byte-order word", 0x34: "extension marker", 0x38: "extension table",
             0x3c: "PE header (e_lfanew)"}
    print("boot header:")
    print(f"  0x00 {w(0):#010x} {w(4):#010x}  \"MZ\" instructions; 0x20 branch {w(0x20):#010x}")
    for off, name in names.items():
        print(f"  {off:#04x} {w(off):#010x}  {name}")
    pe = w(0x3c)
    nsec = struct.unpack_from("<H", b, pe + 6)[0]
    opt = pe + 24
    entry, image_size = w(opt + 16), w(opt + 56)
    print(f"PE/COFF: machine {struct.unpack_from('<H', b, pe + 4)[0]:#x}, entry {entry:#x}, "
          f"SizeOfImage {image_size:#x}, subsystem {struct.unpack_from('<H', b, opt + 68)[0]}")
    sec = opt + struct.unpack_from("<H", b, pe + 20)[0]
    for i in range(nsec):
        name, vsize, va, raw, ptr = struct.unpack_from("<8sIIII", b, sec + 40 * i)
        label = name.rstrip(b"\0").decode()
        print(f"  {label:6} at {va:#x}: virtual size {vsize:#x}, file {ptr:#x}+{raw:#x}")
    ext = w(0x38)
    size_word_at = w(ext + 8)
    words = struct.unpack_from("<7I", b, ext)
    print(f"extension table at {ext:#x}: " + " ".join(f"{x:#x}" for x in words))
    start = b.rfind(b"\xfd7zXZ\x00", 0, size_word_at)
    stream = size_word_at - start
    print(f"payload: XZ stream at {start:#x}, {stream} bytes; size word at {size_word_at:#x} = {w(size_word_at)}")
    print(f"overhead (file size minus stream and size word): {len(b) - stream - 4} bytes")


if __name__ == "__main__":
    main(sys.argv[1])
