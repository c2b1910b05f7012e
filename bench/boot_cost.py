#!/usr/bin/env python3
"""The boot cost of an image on the conventional road: guest instructions
from the image's first instruction to the kernel's, split into decoding and
the rest.

Usage: boot_cost.py ELF COUNTS ENTRY_COUNT STUB_COUNT

ELF is the image's linked file (link address 0), COUNTS what
bench/insn_count_plugin.c wrote for the boot of that image by QEMU's -kernel
loader, ENTRY_COUNT the virtual counter that the test kernel read at its
first instruction under -icount shift=0, converted to instructions (the
counter runs at its frequency of virtual time, one nanosecond an
instruction), and STUB_COUNT the same for the bare test kernel loaded by
-kernel: what QEMU's own boot code runs before the image.

The plugin's counts are mapped to the image's functions, at the load address
and at the copy that the image makes of itself above the kernel, and to the
kernel; the sum over the image must equal ENTRY_COUNT - STUB_COUNT.
"""
import bisect
import collections
import struct
import subprocess
import sys

LOAD = 0x40010000          # where -kernel places a raw image on virt
KERNEL = 0x40000000 + 0x8000   # RAM base + kernel text offset
# The decoder: the XZ library and the unpack glue around it.
DECODER = ("xz::", "xz_", "decode_xz_in_one_call", "arena_")
# The ARM converter computes the CRC-32 of a block's output in the same pass;
# crc32_update covers the headers and blocks without the converter.
PARTS = (("CRC-32", "xz::crc32_update"), ("ARM converter", "xz::arm_decode"), ("LZMA2", "xz::lzma2_decode"))


def functions(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", "-C", "--defined-only", elf], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    syms, by_name = [], {}
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 3:  # no size
            by_name[parts[2]] = int(parts[0], 16)
        elif len(parts) == 4:
            start, size, kind, name = int(parts[0], 16), int(parts[1], 16), parts[2], parts[3]
            by_name[name.split("(")[0]] = start
            if kind in "tT":
                syms.append((start, size, name))
    syms.sort()
    return syms, by_name


def main():
    elf, counts, entry_count, stub_count = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0)
    syms, by_name = functions(elf)
    starts = [s[0] for s in syms]
    image = open(elf[:-len(".elf")], "rb").read()
    image_end = struct.unpack_from("<I", image, 0x2c)[0]
    kernel_size = struct.unpack_from("<I", image, by_name["unpacked_size_word"])[0]
    # The move rule of the start-up path: from overlap_check_stage (down to
    # 32 bytes) to the kernel's end + 0x900, rounded down to 256 bytes.
    source = by_name["overlap_check_stage"] & ~31
    copy = ((KERNEL + kernel_size + 0x900) & ~0xff) - source

    by_part = collections.Counter()
    for line in open(counts):
        vaddr, insns, runs = line.split()
        start, n, runs = int(vaddr, 16), int(insns), int(runs)
        for addr in range(start, start + 4 * n, 4):
            # The image as loaded overlaps the kernel's place, but the kernel
            # runs only its first few KiB, below the load address.
            if LOAD <= addr < LOAD + image_end:
                offset = addr - LOAD
            elif copy + source <= addr < copy + image_end:
                offset = addr - copy
            elif KERNEL <= addr < KERNEL + kernel_size:
                continue  # the kernel itself
            else:
                by_part["QEMU's boot code"] += runs
                continue
            i = bisect.bisect_right(starts, offset) - 1
            # Past a function's size: its out-of-line part (the decoder's
            # normalisation lies in a second subsection after the function).
            name = syms[i][2] if i >= 0 else "?"
            part = next((label for label, fn in PARTS if name.startswith(fn)), None)
            if part is None:
                part = "decoding, other" if name.startswith(DECODER) else "the rest"
            by_part[part] += runs

    image_total = sum(n for part, n in by_part.items() if part != "QEMU's boot code")
    counted = entry_count - stub_count
    print(f"image's first instruction to the kernel's: {counted:,} instructions "
          f"(virtual counter {entry_count:,} at the kernel's entry, {stub_count:,} of QEMU's boot code)")
    print(f"plugin's count over the image: {image_total:,} ({image_total - counted:+,})")
    decoding = sum(by_part[p] for p, _ in PARTS) + by_part["decoding, other"]
    print(f"  decoding    {decoding:15,}  {100 * decoding / image_total:6.2f} %  "
          f"({decoding / kernel_size:.2f} per output byte)")
    for label, _ in PARTS + (("decoding, other", None),):
        print(f"    {label:15} {by_part[label]:15,}  {100 * by_part[label] / image_total:6.2f} %")
    print(f"  the rest    {by_part['the rest']:15,}  {100 * by_part['the rest'] / image_total:6.2f} %")
    if abs(image_total - counted) > 64:  # the counter ticks every 16 instructions
        sys.exit("boot_cost: the plugin's count and the virtual counter disagree")


if __name__ == "__main__":
    main()
