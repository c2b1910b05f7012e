#!/usr/bin/env python3
"""Reads built image files byte by byte and checks the file layout: the boot
header, every PE/COFF field and section, the extension table, the payload
stream and its size word, and the run-time layout arithmetic. Also checks the
wrap step's refusals and that the link refuses stray dynamic relocations.

Usage: check_layout.py LINK_INPUTS_JSON WORK_DIR [SHIFTED_IMAGE KERNEL]
SHIFTED_IMAGE (with SHIFTED_IMAGE.elf beside it) is the boot tests' test build
whose XZ stream and size word lie at offsets of the form 4n + 2, around
KERNEL; it is checked like every other image, and for those offsets.
"""
import json
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRAP = os.path.join(HERE, "..", "..", "image", "wrap.py")
LINK_INPUTS = None
WORK = None
SHIFTED = None                        # (image, kernel) of the shifted test build

NOP = 0xE1A00000
MZ_EOR = 0xE2255A4D
UEFI_KERNEL_ROOM = 32 * 1024 * 1024 - 0x5000


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def wrap(kernel, out, *extra):
    return subprocess.run([sys.executable, WRAP, "--inputs", LINK_INPUTS, "--kernel", kernel,
                           "--out", out, *extra], capture_output=True, text=True)


def xz_multibyte(b, o):
    """Decodes an XZ variable-length integer; returns (value, next offset)."""
    value, shift = 0, 0
    while True:
        byte = b[o]
        o += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, o


def parse_stream(b, start, end):
    """Parses one XZ stream at b[start:end] as the format defines it;
    returns the facts the layout rules speak of."""
    s = b[start:end]
    assert s[:6] == b"\xfd7zXZ\x00", "stream header magic"
    flags = s[6:8]
    assert struct.unpack_from("<I", s, 8)[0] == lzma_crc32(s[6:8]), "stream header CRC"
    footer = s[-12:]
    assert footer[10:12] == b"YZ", "footer magic"
    assert footer[8:10] == flags, "footer flags equal the header's"
    backward = (u32(footer, 4) + 1) * 4
    index = s[len(s) - 12 - backward:len(s) - 12]
    assert index[0] == 0, "index indicator"
    count, o = xz_multibyte(index, 1)
    records = []
    for _ in range(count):
        unpadded, o = xz_multibyte(index, o)
        uncompressed, o = xz_multibyte(index, o)
        records.append((unpadded, uncompressed))
    header_size = (s[12] + 1) * 4
    block_header = s[12:12 + header_size]
    return {"flags": flags, "records": records, "block_header": block_header,
            "length": len(s)}


def lzma_crc32(data):
    import zlib
    return zlib.crc32(data) & 0xFFFFFFFF


class ImageCase:
    """One wrapped kernel and what must be true of its image."""

    def __init__(self, name, kernel_bytes, extra_size=0):
        self.kernel_path = os.path.join(WORK, name + ".kernel")
        with open(self.kernel_path, "wb") as f:
            f.write(kernel_bytes)
        self.kernel = kernel_bytes
        self.path = os.path.join(WORK, name + ".img")
        extra = ["--keep-elf"] + (["--extra-size", str(extra_size)] if extra_size else [])
        r = wrap(self.kernel_path, self.path, *extra)
        if r.returncode != 0:
            raise AssertionError(f"wrap failed: {r.stderr}")
        self.extra_size = extra_size
        self.load()

    @classmethod
    def built(cls, path, kernel_path):
        """An image that the build made."""
        c = cls.__new__(cls)
        c.path, c.kernel_path, c.extra_size = path, kernel_path, 0
        with open(kernel_path, "rb") as f:
            c.kernel = f.read()
        c.load()
        return c

    def load(self):
        with open(self.path, "rb") as f:
            self.b = f.read()
        self.sym = symbols(self.path + ".elf")


def random_arm_like(size, seed):
    rng = random.Random(seed)
    words = []
    for _ in range(size // 4):
        if rng.random() < 0.3:
            words.append(0xEB000000 | rng.randrange(1 << 24))  # BL
        else:
            words.append(rng.choice([0xE1A00000, 0xE5901000, 0xE3A00001, rng.randrange(1 << 32)]))
    return struct.pack(f"<{len(words)}I", *words) + bytes(size % 4)


class LayoutTest(unittest.TestCase):
    cases = []

    @classmethod
    def setUpClass(cls):
        # Two kernels of different sizes; one of an odd length so that the
        # stream and the size word fall on no particular boundary.
        cls.cases = [
            ImageCase("small", random_arm_like(65_537, 1), extra_size=0x1234),
            ImageCase("large", random_arm_like(1_500_003, 2) + bytes(700_000)),
        ]
        cls.shifted = ImageCase.built(*SHIFTED) if SHIFTED else None
        if cls.shifted:
            cls.cases.append(cls.shifted)

    def each(self):
        for c in self.cases:
            with self.subTest(kernel=os.path.basename(c.kernel_path)):
                yield c

    def test_boot_header(self):
        for c in self.each():
            b = c.b
            self.assertEqual(b[:2], b"MZ")
            self.assertEqual(u32(b, 0x00), MZ_EOR)
            self.assertEqual(u32(b, 0x04), MZ_EOR)
            for off in range(0x08, 0x20, 4):
                self.assertEqual(u32(b, off), NOP, hex(off))
            branch = u32(b, 0x20)
            self.assertEqual(branch >> 24, 0xEA, "unconditional B")
            target = 0x20 + 8 + (((branch & 0xFFFFFF) ^ 0x800000) - 0x800000) * 4
            self.assertEqual(target, 0x1000)
            self.assertEqual(c.sym["boot_main"], 0x1000)
            self.assertEqual(u32(b, 0x24), 0x016F2818)
            self.assertEqual(u32(b, 0x28), 0)
            self.assertEqual(u32(b, 0x2C), len(b), "the file ends exactly at the image end")
            self.assertEqual(b[0x30:0x34], bytes([1, 2, 3, 4]))
            self.assertEqual(u32(b, 0x34), 0x45454545)
            self.assertEqual(u32(b, 0x38), c.sym["extension_table"])
            self.assertEqual(u32(b, 0x3C), 0x40)

    def test_pe_headers(self):
        for c in self.each():
            b, s = c.b, c.sym
            self.assertEqual(b[0x40:0x44], b"PE\0\0")
            coff = 0x44
            self.assertEqual(u16(b, coff), 0x1C2)
            self.assertEqual(u16(b, coff + 2), 2)
            self.assertEqual(b[coff + 4:coff + 16], bytes(12), "time stamp, symbol table")
            self.assertEqual(u16(b, coff + 16), 0x90)
            self.assertEqual(u16(b, coff + 18), 0x306)
            self.assertFalse(u16(b, coff + 18) & 0x0001, "relocations not stripped")
            opt = coff + 20
            code_start, code_end = 0x1000, s["code_end"]
            self.assertEqual(code_end % 0x1000, 0)
            file_part = len(b) - code_end
            zi = s["zi_end"] - s["zi_start"]
            vsize = (file_part + zi + 0x1000 + 0x1FF) & ~0x1FF
            fields = [  # (offset in optional header, size, expected)
                (0, 2, 0x10B), (2, 1, 2), (3, 1, 20),
                (4, 4, code_end - code_start), (8, 4, vsize), (12, 4, 0),
                (16, 4, s["uefi_image_entry"]), (20, 4, 0x1000), (24, 4, code_end),
                (28, 4, 0), (32, 4, 0x1000), (36, 4, 0x200),
                (40, 2, 0), (42, 2, 0), (44, 2, 1), (46, 2, 0), (48, 2, 0), (50, 2, 0),
                (52, 4, 0), (56, 4, code_end + vsize), (60, 4, 0x1000), (64, 4, 0),
                (68, 2, 10), (70, 2, 0), (72, 4, 0), (76, 4, 0), (80, 4, 0), (84, 4, 0),
                (88, 4, 0), (92, 4, 6),
            ]
            for off, size, want in fields:
                got = {1: b[opt + off], 2: u16(b, opt + off), 4: u32(b, opt + off)}[size]
                self.assertEqual(got, want, f"optional header +{off:#x}")
            self.assertEqual(b[opt + 96:opt + 0x90], bytes(48), "six empty data directories")
            self.assertEqual(s["zi_start"], len(b), "zero-initialised data from the image end")
            self.assertEqual(s["stack_top"], s["zi_end"] + 0x1000)
            self.assertEqual(s["stack_top"] % 8, 0)

            sec = opt + 0x90
            self.assertEqual(sec, 0xE8)
            text = struct.unpack_from("<8sIIIIIIHHI", b, sec)
            data = struct.unpack_from("<8sIIIIIIHHI", b, sec + 40)
            self.assertEqual(text, (b".text\0\0\0", code_end - 0x1000, 0x1000, code_end - 0x1000,
                                    0x1000, 0, 0, 0, 0, 0x60000020))
            self.assertEqual(data, (b".data\0\0\0", vsize, code_end, file_part, code_end,
                                    0, 0, 0, 0, 0xC0000040))
            self.assertEqual(file_part % 0x200, 0)
            self.assertEqual(u32(b, 0x138), 0xE320F000)
            self.assertEqual(u32(b, 0x13C), 0xE320F000)
            self.assertEqual(b[0x140:0x1000], bytes(0x1000 - 0x140))

    def test_extension_table_and_payload(self):
        for c in self.each():
            b, s = c.b, c.sym
            ext = u32(b, 0x38)
            self.assertEqual(ext % 4, 0)
            words = struct.unpack_from("<7I", b, ext)
            size_word = s["unpacked_size_word"]
            self.assertEqual(words, (6, 0x5A534C4B, size_word, c.extra_size, 0x8000, 0x10000, 0))
            self.assertEqual(b[ext + 4:ext + 8], b"KLSZ")

            start, end = s["payload_start"], s["payload_end"]
            self.assertEqual(end, size_word + 4)
            self.assertEqual(u32(b, size_word), len(c.kernel), "size word (read unaligned)")
            st = parse_stream(b, start, size_word)
            self.assertEqual(st["flags"], b"\x00\x01", "check type CRC32")
            self.assertEqual(len(st["records"]), 1, "one block")
            self.assertEqual(st["records"][0][1], len(c.kernel), "index's uncompressed size")
            bh = st["block_header"]
            self.assertEqual(bh[:8], bytes([0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1A, 0x00]))
            self.assertEqual(u32(bh, 8), lzma_crc32(bh[:8]))
            # The stream decodes to the kernel, and nothing follows it but the
            # size word and the zeros up to the end of the code section.
            dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
            self.assertEqual(dec.decompress(b[start:size_word]), c.kernel)
            self.assertTrue(dec.eof)
            self.assertEqual(dec.unused_data, b"")
            self.assertEqual(b[end:s["code_end"]], bytes(s["code_end"] - end))
            # The stream follows the read-only data directly.
            self.assertLessEqual(ext + 28, start)

    def test_stream_on_no_particular_boundary(self):
        if not self.shifted:
            self.skipTest("no shifted image given")
        s = self.shifted.sym
        self.assertEqual(s["payload_start"] % 4, 2, "the stream's offset")
        self.assertEqual(s["unpacked_size_word"] % 4, 2, "the size word's offset")

    def test_address_table(self):
        for c in self.each():
            b, s = c.b, c.sym
            table = s["image_address_table"]
            self.assertEqual(table, s["code_end"], "opens the data section")
            order = ["payload_end", "arena_next", "payload_start", "arena_live_blocks", "crc32_lut",
                     "arena_end", "halt_with_message", "kernel_out", "machine_number", "arena_start"]
            self.assertEqual(list(struct.unpack_from("<10I", b, table)), [s[n] for n in order])
            for name in order:
                if name not in ("payload_end", "payload_start", "halt_with_message"):
                    self.assertTrue(s["zi_start"] <= s[name] < s["zi_end"], name)
            relocs = subprocess.run(["arm-none-eabi-readelf", "-rW", c.path + ".elf"], check=True,
                                    capture_output=True, text=True).stdout
            offsets = sorted(int(l.split()[0], 16) for l in relocs.splitlines()
                             if "R_ARM_RELATIVE" in l)
            self.assertEqual(offsets, [table + 4 * i for i in range(10)])


class WrapRefusalTest(unittest.TestCase):
    def refused(self, kernel, out, needle):
        r = wrap(kernel, out)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(needle, r.stderr)
        self.assertFalse(os.path.isfile(out), "no partial image is left")
        leftovers = [n for n in os.listdir(os.path.dirname(out) or ".") if n.startswith(".orvik-wrap-")] \
            if os.path.isdir(os.path.dirname(out)) else []
        self.assertEqual(leftovers, [])

    def test_bad_kernels_and_outputs(self):
        d = tempfile.mkdtemp(dir=WORK)
        empty = os.path.join(d, "empty")
        open(empty, "wb").close()
        good = os.path.join(d, "good")
        with open(good, "wb") as f:
            f.write(b"\x00" * 100)
        self.refused(os.path.join(d, "missing"), os.path.join(d, "a.img"), "does not exist")
        self.refused(empty, os.path.join(d, "b.img"), "is empty")
        self.refused(d, os.path.join(d, "c.img"), "is a directory")
        self.refused(good, os.path.join(d, "no", "such", "dir.img"), "cannot write the image")
        self.refused(good, d, "is a directory")
        if os.geteuid() != 0:  # root reads any file whatever its mode
            unreadable = os.path.join(d, "unreadable")
            with open(unreadable, "wb") as f:
                f.write(b"x")
            os.chmod(unreadable, 0)
            self.refused(unreadable, os.path.join(d, "e.img"), "cannot read")

    def test_an_existing_image_survives_a_failed_wrap(self):
        d = tempfile.mkdtemp(dir=WORK)
        out = os.path.join(d, "keep.img")
        with open(out, "wb") as f:
            f.write(b"previous image")
        r = wrap(os.path.join(d, "missing"), out)
        self.assertNotEqual(r.returncode, 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"previous image")

    def test_kernel_too_large_for_the_uefi_road_still_builds(self):
        d = tempfile.mkdtemp(dir=WORK)
        for size, warned in ((UEFI_KERNEL_ROOM, False), (UEFI_KERNEL_ROOM + 1, True)):
            k = os.path.join(d, f"k{size}")
            with open(k, "wb") as f:
                f.write(bytes(size))
            out = k + ".img"
            r = wrap(k, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual("UEFI road cannot boot" in r.stderr, warned, r.stderr)
            with open(out, "rb") as f:
                b = f.read()
            self.assertEqual(u32(b, 0x2C), len(b))
            os.unlink(out)


class RelocationGuardTest(unittest.TestCase):
    def test_a_pointer_in_static_data_fails_the_link(self):
        d = tempfile.mkdtemp(dir=WORK)
        bad_s = os.path.join(d, "bad.S")
        with open(bad_s, "w") as f:
            # An absolute routine address among the start-up code's
            # constants (a section the link always keeps): at run time it
            # would still hold the link-time address.
            f.write('\t.section .text.boot.bad, "ax"\n\t.word halt_with_message\n')
        bad_o = os.path.join(d, "bad.o")
        subprocess.run(["arm-none-eabi-gcc", "-c", bad_s, "-o", bad_o], check=True)
        with open(LINK_INPUTS) as f:
            inputs = json.load(f)
        inputs["objects"] += ";" + bad_o
        bad_inputs = os.path.join(d, "inputs.json")
        with open(bad_inputs, "w") as f:
            json.dump(inputs, f)
        kernel = os.path.join(d, "k")
        with open(kernel, "wb") as f:
            f.write(b"kernel")
        out = os.path.join(d, "bad.img")
        r = subprocess.run([sys.executable, WRAP, "--inputs", bad_inputs, "--kernel", kernel,
                            "--out", out], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("dynamic relocations outside image_address_table", r.stderr)
        self.assertFalse(os.path.exists(out))


class PreFixupCodeTest(unittest.TestCase):
    """Code that also runs before the address table is corrected (the halt
    and its traps, the string and division routines) may use no global data
    and no absolute address: its objects have no data sections and no
    absolute or GOT relocations."""

    LIBRARIES = ("liborvik_halt.a", "liborvik_runtime.a")

    def test_no_global_data_and_no_absolute_addresses(self):
        with open(LINK_INPUTS) as f:
            libraries = json.load(f)["libraries"].split(";")
        checked = 0
        for lib in libraries:
            if os.path.basename(lib) not in self.LIBRARIES:
                continue
            checked += 1
            sections = subprocess.run(["arm-none-eabi-readelf", "-SW", lib], check=True,
                                      capture_output=True, text=True).stdout
            for line in sections.splitlines():
                fields = line.replace("[ ", "[").split()
                if len(fields) > 6 and fields[1].startswith((".data", ".bss")):
                    self.assertEqual(int(fields[5], 16), 0, f"{lib}: {fields[1]}")
            relocs = subprocess.run(["arm-none-eabi-readelf", "-rW", lib], check=True,
                                    capture_output=True, text=True).stdout
            section = None
            for line in relocs.splitlines():
                if line.startswith("Relocation section"):
                    section = line.split("'")[1]
                elif section and not section.startswith((".rel.debug", ".rel.ARM")):
                    for kind in ("R_ARM_ABS32", "R_ARM_GOT", "R_ARM_TARGET1"):
                        self.assertNotIn(kind, line, f"{lib} {section}")
        self.assertEqual(checked, len(self.LIBRARIES))


if __name__ == "__main__":
    LINK_INPUTS, WORK = sys.argv[1], sys.argv[2]
    if len(sys.argv) == 5:
        SHIFTED = (sys.argv[3], sys.argv[4])
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
