#!/usr/bin/env python3
"""Builds the XZ decoder's test fixtures with the xz command line.

Usage: make_fixtures.py OUTDIR ARMEL_DIR

OUTDIR receives the raw inputs, their .xz forms and manifest.txt, whose lines
are one of
  round NAME XZFILE RAWFILE      the stream must decode to exactly RAWFILE
  refuse NAME RESULT XZFILE      the stream must be refused with RESULT
with file names relative to OUTDIR. ARMEL_DIR is where
scripts/fetch-armel-code.sh leaves the ARM-state shared libraries.

Every refused stream is also shown to `xz -t`, which must agree on what the
stream is: a valid stream that uses a feature this decoder does not support,
or a broken one. A fixture that does not show the fault it names fails the
build.
"""
import os
import random
import struct
import subprocess
import sys
import zlib

out_dir, armel_dir = sys.argv[1], sys.argv[2]
os.makedirs(out_dir, exist_ok=True)
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
manifest = []


def write(name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


def xz(data, *opts):
    return subprocess.run(["xz", "-c", "-q", *opts], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def xz_test(data):
    """'ok' if xz reads the stream, 'warn' if only with a warning, else 'bad'."""
    r = subprocess.run(["xz", "-t", "-q", "-q", "--format=xz", "--single-stream"], input=data,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {0: "ok", 2: "warn"}.get(r.returncode, "bad")


def crc32(b):
    return zlib.crc32(b) & 0xFFFFFFFF


# ---------------------------------------------------------------- raw inputs
rng = random.Random(20260101)


def text(n):
    words = ("the kernel image is unpacked into memory and entered at its first byte while "
             "boot loader firmware device tree caches stay off until the decoder has "
             "verified every block index and footer of the stream").split()
    out = []
    size = 0
    while size < n:
        w = rng.choice(words)
        out.append(w)
        size += len(w) + 1
        if rng.random() < 0.08:
            out.append(".\n")
    return " ".join(out).encode()[:n]


def arm_code(n):
    """n bytes of ARM-state code: the .text sections of the armel libraries."""
    libs = subprocess.run([os.path.join(root, "scripts", "fetch-armel-code.sh"), armel_dir],
                          stdout=subprocess.PIPE, check=True, text=True).stdout.split()
    code = b""
    for lib in libs:
        if os.path.basename(lib).startswith(("libc.so", "libstdc++")):
            tmp = os.path.join(out_dir, "text.tmp")
            subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "--only-section=.text", lib,
                            tmp], check=True)
            with open(tmp, "rb") as f:
                code += f.read()
            os.remove(tmp)
        if len(code) >= n:
            break
    if len(code) < n:
        sys.exit("make_fixtures: not enough ARM code under " + armel_dir)
    return code[:n]


def bl_only(n):
    """n BL instructions with random offsets."""
    r = random.Random(7)
    return b"".join((0xEB000000 | r.getrandbits(24)).to_bytes(4, "little") for _ in range(n))


raw = {
    "empty": b"",
    "byte": b"A",
    "text": text(200_000),
    "zeros": bytes(300_000),
    "random": rng.randbytes(64 * 1024),
    "incompressible": rng.randbytes(150_001),
    "arm": arm_code(256 * 1024),
    "arm_tail": arm_code(96 * 1024 + 3),  # not a whole number of instructions
    # Nothing but BL instructions (every word converted), and three bytes;
    # its own generator leaves the other inputs as they were.
    "bl_only": bl_only(3000) + b"\xeb\xeb\xeb",
    # Literal runs, long repeats and distances of every size in one input.
    "mixed": b"".join(rng.choice([text(3000), bytes(rng.randrange(1, 600)), rng.randbytes(300)])
                      for _ in range(60)),
}
for name, data in raw.items():
    write(name + ".raw", data)

# ------------------------------------------------------------- round trips
# (input, options): both checks, with and without the ARM filter, several
# presets and dictionary sizes, one block and several, block headers that
# state their sizes (the threaded encoder writes them).
rounds = []
for name in raw:
    rounds.append((name, ["-6", "-C", "crc32"]))
    rounds.append((name, ["--arm", "--lzma2=preset=6", "-C", "none"]))
rounds += [
    ("arm", ["-0", "-C", "crc32"]),
    ("arm", ["--arm", "--lzma2=preset=9e,dict=32MiB", "-C", "crc32"]),  # as the image carries it
    ("arm", ["--arm", "--lzma2=preset=6,dict=4KiB", "-C", "crc32"]),
    ("arm", ["--arm", "--lzma2=preset=3,lc=0,lp=2,pb=2", "-C", "crc32"]),
    ("arm", ["--lzma2=preset=6,lc=4,lp=0,pb=0", "-C", "none"]),
    ("arm", ["--arm", "--lzma2=preset=6,lc=1,lp=3,pb=4,mode=fast", "-C", "crc32"]),
    ("arm", ["--arm", "--lzma2=preset=6", "--block-size=40000", "-C", "crc32"]),
    ("arm", ["--arm", "--lzma2=preset=6", "-T2", "--block-size=70000", "-C", "crc32"]),
    ("arm_tail", ["--arm", "--lzma2=preset=6", "--block-size=10001", "-C", "crc32"]),
    # Blocks of 1004 bytes, the last one of 959: words and bytes left after
    # the last whole 8 or 16 bytes.
    ("bl_only", ["--arm", "--lzma2=preset=6", "--block-size=1004", "-C", "crc32"]),
    ("text", ["-1e", "-C", "crc32"]),
    ("text", ["-9", "--block-size=30000", "-C", "none"]),
    ("text", ["--lzma2=preset=6,mode=fast,nice=273", "-C", "crc32"]),
    ("text", ["-T2", "--block-size=50000", "-C", "none"]),
    ("zeros", ["-9e", "-C", "crc32"]),
    ("zeros", ["--block-size=100000", "-C", "crc32"]),
    ("random", ["-0", "--block-size=20000", "-C", "crc32"]),
    ("mixed", ["--lzma2=preset=9e,dict=64KiB", "-C", "crc32"]),
    ("mixed", ["--arm", "--lzma2=preset=2,lc=2,lp=2,pb=0", "--block-size=33333", "-C", "none"]),
]
for i, (name, opts) in enumerate(rounds):
    stream = xz(raw[name], *opts)
    file = "r%02d_%s.xz" % (i, name)
    write(file, stream)
    manifest.append("round %s[%s] %s %s.raw" % (name, "_".join(o.strip("-") for o in opts), file,
                                                name))

# ------------------------------------------------------------- refusals
base_text = text(3000)
# One block, CRC32 check; its block header reads 02 00 21 01 <prop> 00 00 00
# and its CRC32.
base = xz(base_text, "-6", "-C", "crc32")
assert base[12] == 0x02 and base[13] == 0x00 and base[14:16] == b"\x21\x01", base[12:24].hex()
BLOCK = 12  # the block header's offset


def parse(stream):
    """Offsets of a one-block stream: block data start, block end, index start."""
    backward = (struct.unpack_from("<I", stream, len(stream) - 8)[0] + 1) * 4
    index = len(stream) - 12 - backward
    hsize = (stream[BLOCK] + 1) * 4
    return BLOCK + hsize, index


def with_bytes(stream, at, new):
    b = bytearray(stream)
    b[at:at + len(new)] = new
    return bytes(b)


def fix_stream_header(b):
    return with_bytes(b, 8, struct.pack("<I", crc32(b[6:8])))


def fix_block_header(b):
    hsize = (b[BLOCK] + 1) * 4
    return with_bytes(b, BLOCK + hsize - 4, struct.pack("<I", crc32(b[BLOCK:BLOCK + hsize - 4])))


def block_header(body):
    """A 12-byte block header (size byte 2) with the given bytes after it."""
    h = bytes([0x02]) + body
    assert len(h) <= 8
    h += bytes(8 - len(h))
    return h + struct.pack("<I", crc32(h))


def fix_index(b):
    _, index = parse(b)
    end = len(b) - 12 - 4
    return with_bytes(b, end, struct.pack("<I", crc32(b[index:end])))


def fix_footer(b):
    f = len(b) - 12
    return with_bytes(b, f, struct.pack("<I", crc32(b[f + 4:f + 10])))


data_start, index_at = parse(base)
lzma_prop = base[16]
footer = len(base) - 12
# The index of one record: 00, count, unpadded size, uncompressed size,
# padding, CRC32. Sizes here take two bytes each, so two padding bytes follow.
assert base[index_at] == 0 and base[index_at + 1] == 1
assert (index_at + 6) % 4 != 0
unpadded_at = index_at + 2
padding_at = index_at + 6
# The block's compressed size, and where its padding lies (if any).
unpadded = base[unpadded_at] & 0x7F | base[unpadded_at + 1] << 7
# The unpadded size counts header, data and check; the padding lies between
# data and check.
data_end = BLOCK + unpadded - 4
check_at = data_end + (-(unpadded - 4)) % 4
assert check_at + 4 == index_at
# The same with check None: nothing but the LZMA2 data itself protects it. Its
# data ends with the LZMA2 end marker, 0x00.
base_none = xz(base_text, "-6", "-C", "none")
_, none_index = parse(base_none)
none_unpadded = base_none[none_index + 2] & 0x7F | base_none[none_index + 3] << 7
none_data_end = BLOCK + none_unpadded
assert base_none[none_data_end - 1] == 0x00
# A stream whose block has padding, for the padding case.
padded = base
for extra in range(1, 8):
    cand = xz(base_text[:-extra], "-6", "-C", "crc32")
    s, _ = parse(cand)
    up = cand[unpadded_at] & 0x7F | cand[unpadded_at + 1] << 7
    if (up - 4) % 4 != 0:
        padded = cand
        # Unpadded size: header, data and check; the padding lies before the
        # check.
        padded_pad_at = BLOCK + up - 4 + (-(up - 4)) % 4 - 1  # last padding byte
        break
else:
    sys.exit("make_fixtures: no stream with block padding found")

# The threaded encoder states both sizes in the block header: 0x02 size byte
# is not enough then, the header is 16 bytes: 03 c0 <csize> <usize> 21 01 ...
sized = xz(base_text, "-6", "-T2", "--block-size=100000", "-C", "crc32")
assert sized[BLOCK + 1] == 0xC0, sized[BLOCK:BLOCK + 16].hex()


def sized_edit(which, delta):
    b = bytearray(sized)
    at = BLOCK + 2
    if which == "uncompressed":
        while b[at] & 0x80:
            at += 1
        at += 1
    b[at] = (b[at] & 0x80) | ((b[at] + delta) & 0x7F)
    return fix_block_header(bytes(b))


def sized_redundant_zero():
    hsize = (sized[BLOCK] + 1) * 4
    h = sized[BLOCK:BLOCK + hsize - 4]
    assert h[2] & 0x80 and not h[3] & 0x80 and h[-1] == 0, h.hex()
    return fix_block_header(with_bytes(sized, BLOCK, h[:3] + bytes([h[3] | 0x80, 0x00]) + h[4:-1]))


refusals = [
    # name, result, stream, what xz -t must say ("ok": valid but unsupported here)
    ("magic_first_byte", "XZ_FORMAT_ERROR", with_bytes(base, 0, b"\xfe"), "bad"),
    ("magic_last_byte", "XZ_FORMAT_ERROR", with_bytes(base, 5, b"\x01"), "bad"),
    ("lzma_alone_file", "XZ_FORMAT_ERROR", xz(base_text, "--format=lzma"), "bad"),
    ("gzip_file", "XZ_FORMAT_ERROR", b"\x1f\x8b\x08\x00" + bytes(20), "bad"),
    ("check_crc64", "XZ_OPTIONS_ERROR", xz(base_text, "-C", "crc64"), "ok"),
    ("check_sha256", "XZ_OPTIONS_ERROR", xz(base_text, "-C", "sha256"), "ok"),
    ("check_reserved_id", "XZ_OPTIONS_ERROR",
     fix_footer(with_bytes(fix_stream_header(with_bytes(base, 7, b"\x02")), footer + 9, b"\x02")),
     "warn"),
    ("stream_flags_reserved_first_byte", "XZ_OPTIONS_ERROR",
     fix_stream_header(with_bytes(base, 6, b"\x01")), "bad"),
    ("stream_flags_reserved_high_bits", "XZ_OPTIONS_ERROR",
     fix_stream_header(with_bytes(base, 7, b"\x11")), "bad"),
    ("filter_x86", "XZ_OPTIONS_ERROR", xz(base_text, "--x86", "--lzma2", "-C", "crc32"), "ok"),
    ("filter_powerpc", "XZ_OPTIONS_ERROR", xz(base_text, "--powerpc", "--lzma2", "-C", "crc32"), "ok"),
    ("filter_armthumb", "XZ_OPTIONS_ERROR", xz(base_text, "--armthumb", "--lzma2", "-C", "crc32"), "ok"),
    ("filter_delta", "XZ_OPTIONS_ERROR", xz(base_text, "--delta", "--lzma2", "-C", "crc32"), "ok"),
    ("filter_arm_with_start_offset", "XZ_OPTIONS_ERROR",
     xz(base_text, "--arm=start=16", "--lzma2", "-C", "crc32"), "ok"),
    ("three_filters", "XZ_OPTIONS_ERROR",
     xz(base_text, "--delta", "--arm", "--lzma2", "-C", "crc32"), "ok"),
    ("lzma2_dict_prop_40", "XZ_OPTIONS_ERROR", fix_block_header(with_bytes(base, 16, b"\x28")), "ok"),
    ("lzma2_two_property_bytes", "XZ_OPTIONS_ERROR",
     with_bytes(base, BLOCK, block_header(bytes([0x00, 0x21, 0x02, lzma_prop, 0x00]))), "bad"),
    ("arm_as_last_filter", "XZ_OPTIONS_ERROR",
     with_bytes(base, BLOCK, block_header(bytes([0x00, 0x07, 0x00]))), "bad"),
    ("lzma2_before_arm", "XZ_OPTIONS_ERROR",
     with_bytes(base, BLOCK, block_header(bytes([0x01, 0x21, 0x01, lzma_prop, 0x07, 0x00]))), "bad"),
    ("block_flags_reserved_bit", "XZ_OPTIONS_ERROR",
     fix_block_header(with_bytes(base, BLOCK + 1, b"\x04")), "bad"),
    ("block_header_filling_byte", "XZ_OPTIONS_ERROR",
     fix_block_header(with_bytes(base, BLOCK + 7, b"\x01")), "bad"),
    ("empty_input", "XZ_DATA_ERROR", b"", "bad"),
    ("stream_header_crc", "XZ_DATA_ERROR", with_bytes(base, 8, bytes([base[8] ^ 1])), "bad"),
    ("block_header_crc", "XZ_DATA_ERROR", with_bytes(base, BLOCK + 8, bytes([base[BLOCK + 8] ^ 1])), "bad"),
    ("compressed_data_byte", "XZ_DATA_ERROR",
     with_bytes(base, (data_start + check_at) // 2, bytes([base[(data_start + check_at) // 2] ^ 0x10])), "bad"),
    ("lzma2_no_dictionary_reset", "XZ_DATA_ERROR", with_bytes(base, data_start, b"\xc0"), "bad"),
    ("lzma2_bad_control_byte", "XZ_DATA_ERROR", with_bytes(base, data_start, b"\x03"), "bad"),
    ("lzma2_bad_lclppb", "XZ_DATA_ERROR", with_bytes(base, data_start + 5, b"\xe1"), "bad"),
    # The first chunk claims 100 compressed bytes fewer than its symbols
    # need: the decoder runs out of them before the chunk's output is whole.
    ("lzma_chunk_short_of_input", "XZ_DATA_ERROR",
     with_bytes(base, data_start + 3, struct.pack(">H", (base[data_start + 3] << 8 | base[data_start + 4]) - 100)),
     "bad"),
    # The last byte of the LZMA chunk leaves the range decoder's code non-zero.
    ("range_coder_not_finished", "XZ_DATA_ERROR",
     with_bytes(base_none, none_data_end - 2, bytes([base_none[none_data_end - 2] ^ 0x01])), "bad"),
    ("check_value", "XZ_DATA_ERROR", with_bytes(base, check_at, bytes([base[check_at] ^ 0x80])), "bad"),
    ("block_padding", "XZ_DATA_ERROR", with_bytes(padded, padded_pad_at, b"\x01"), "bad"),
    ("header_compressed_size", "XZ_DATA_ERROR", sized_edit("compressed", 1), "bad"),
    ("header_uncompressed_size", "XZ_DATA_ERROR", sized_edit("uncompressed", -1), "bad"),
    ("index_record_count", "XZ_DATA_ERROR", fix_index(with_bytes(base, index_at + 1, b"\x02")), "bad"),
    # A count of 1 written 0x81 0x00: the same value with a redundant zero
    # byte, which the format forbids; the index keeps its length (one padding
    # byte fewer) and its CRC32 is right.
    ("index_record_count_redundant_zero", "XZ_DATA_ERROR",
     fix_index(with_bytes(base, index_at + 1, b"\x81\x00" + base[unpadded_at:padding_at] + b"\x00")), "bad"),
    # The same in a block header's compressed size: its two bytes written as
    # three, one filling byte fewer.
    ("header_compressed_size_redundant_zero", "XZ_DATA_ERROR", sized_redundant_zero(), "bad"),
    ("index_unpadded_size", "XZ_DATA_ERROR",
     fix_index(with_bytes(base, unpadded_at, bytes([base[unpadded_at] ^ 0x04]))), "bad"),
    ("index_uncompressed_size", "XZ_DATA_ERROR",
     fix_index(with_bytes(base, unpadded_at + 2, bytes([base[unpadded_at + 2] ^ 0x01]))), "bad"),
    ("index_padding", "XZ_DATA_ERROR", fix_index(with_bytes(base, padding_at, b"\x01")), "bad"),
    ("index_crc", "XZ_DATA_ERROR", with_bytes(base, footer - 4, bytes([base[footer - 4] ^ 1])), "bad"),
    ("footer_crc", "XZ_DATA_ERROR", with_bytes(base, footer, bytes([base[footer] ^ 1])), "bad"),
    ("footer_backward_size", "XZ_DATA_ERROR",
     fix_footer(with_bytes(base, footer + 4, bytes([base[footer + 4] + 1]))), "bad"),
    ("footer_flags_differ", "XZ_DATA_ERROR", fix_footer(with_bytes(base, footer + 9, b"\x00")), "bad"),
    ("footer_magic", "XZ_DATA_ERROR", with_bytes(base, footer + 11, b"X"), "bad"),
]

# ------------------------------------------------------- hand-made streams
# A small LZMA encoder for chosen symbols, to make streams that no encoder
# would write: a match reaching back before the first byte, a repeated match
# at the very first byte. The same encoder makes a valid stream that must
# decode, which shows it encodes what it says.
class LzmaEncoder:
    LC, LP, PB = 3, 0, 2
    PROPS = (PB * 5 + LP) * 9 + LC

    def __init__(self):
        self.low, self.range, self.cache, self.cache_size = 0, 0xFFFFFFFF, 0, 1
        self.out = bytearray()
        self.probs = {}
        self.state = 0
        self.rep0 = 1  # distance of the last match
        self.data = bytearray()

    def _shift_low(self):
        if (self.low & 0xFFFFFFFF) < 0xFF000000 or self.low >> 32:
            carry = self.low >> 32
            temp = self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def bit(self, key, b):
        p = self.probs.get(key, 1024)
        bound = (self.range >> 11) * p
        if b == 0:
            self.range = bound
            p += (2048 - p) >> 5
        else:
            self.low += bound
            self.range -= bound
            p -= p >> 5
        self.probs[key] = p
        while self.range < (1 << 24):
            self.range <<= 8
            self._shift_low()

    def tree(self, name, bits, value):
        m = 1
        for i in reversed(range(bits)):
            b = (value >> i) & 1
            self.bit((name, m), b)
            m = (m << 1) | b

    def literal(self, byte):
        pos = len(self.data)
        assert self.state < 7  # plain literals only
        self.bit(("is_match", self.state, pos & 3), 0)
        prev = self.data[-1] if self.data else 0
        self.tree(("literal", prev >> (8 - self.LC)), 8, byte)
        self.state = [0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5][self.state]
        self.data.append(byte)

    def direct_bit(self, b):
        self.range >>= 1
        if b:
            self.low += self.range
        while self.range < (1 << 24):
            self.range <<= 8
            self._shift_low()

    def reverse_tree(self, name, bits, value):
        m = 1
        for i in range(bits):
            b = (value >> i) & 1
            self.bit((name, m), b)
            m = (m << 1) | b

    def match(self, distance, length):
        """A match of 2 to 9 bytes at any distance."""
        pos = len(self.data)
        self.bit(("is_match", self.state, pos & 3), 1)
        self.bit(("is_rep", self.state), 0)
        assert 2 <= length <= 9
        self.bit(("len_choice",), 0)
        self.tree(("len_low", pos & 3), 3, length - 2)
        self.state = 7 if self.state < 7 else 10
        d = distance - 1
        # The distance slot: the position of d's highest bit and the bit
        # below it; the rest of d follows as footer bits.
        slot = d if d < 4 else 2 * (d.bit_length() - 1) + ((d >> (d.bit_length() - 2)) & 1)
        self.tree(("dist_slot", min(length - 2, 3)), 6, slot)
        if slot >= 4:
            footer = (slot >> 1) - 1
            rest = d - ((2 | (slot & 1)) << footer)
            if slot < 14:
                self.reverse_tree(("dist_special", slot), footer, rest)
            else:
                for i in reversed(range(4, footer)):
                    self.direct_bit((rest >> i) & 1)
                self.reverse_tree(("dist_align",), 4, rest & 15)
        self.rep0 = distance
        for _ in range(length):
            at = len(self.data) - distance
            self.data.append(self.data[at] if at >= 0 else 0)

    def short_rep(self):
        pos = len(self.data)
        self.bit(("is_match", self.state, pos & 3), 1)
        self.bit(("is_rep", self.state), 1)
        self.bit(("is_rep0", self.state), 0)
        self.bit(("is_rep0_long", self.state, pos & 3), 0)
        self.state = 9 if self.state < 7 else 11
        self.data.append(self.data[pos - self.rep0] if pos >= self.rep0 else 0)

    def finish(self):
        for _ in range(5):
            self._shift_low()
        return bytes(self.out), len(self.data)


def vli(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def xz_stream(packed, usize):
    """One LZMA chunk (dictionary reset, properties) in a stream of check None."""
    lzma2 = bytes([0xE0 | (usize - 1) >> 16, (usize - 1) >> 8 & 0xFF, (usize - 1) & 0xFF,
                   (len(packed) - 1) >> 8, (len(packed) - 1) & 0xFF, LzmaEncoder.PROPS]) + packed + b"\0"
    header = b"\xfd7zXZ\0" + b"\0\0" + struct.pack("<I", crc32(b"\0\0"))
    block = block_header(bytes([0x00, 0x21, 0x01, 0x00])) + lzma2 + bytes(-len(lzma2) % 4)
    index = b"\0\x01" + vli(12 + len(lzma2)) + vli(usize)
    index += bytes(-len(index) % 4)
    index += struct.pack("<I", crc32(index))
    tail = struct.pack("<I", len(index) // 4 - 1) + b"\0\0"
    return header + block + index + struct.pack("<I", crc32(tail)) + tail + b"YZ"


def made(symbols, spare=b"", declared=None):
    """The stream of the symbols, and what it decodes to; spare is appended
    to the chunk's compressed bytes (and counted in its size). declared, when
    given, is the size that the chunk and the index state instead of the
    symbols' output."""
    e = LzmaEncoder()
    for sym in symbols:
        sym[0](e, *sym[1:])
    packed, usize = e.finish()
    return xz_stream(packed + spare, usize if declared is None else declared), bytes(e.data)


def made_round(name, symbols):
    """A hand-made stream that must decode, and what xz makes of it."""
    stream, raw = made(symbols)
    if subprocess.run(["xz", "-dc"], input=stream, stdout=subprocess.PIPE).stdout != raw:
        sys.exit("make_fixtures: xz does not read the hand-made stream %s as meant" % name)
    write(name + ".xz", stream)
    write(name + ".raw", raw)
    manifest.append("round %s %s.xz %s.raw" % (name, name, name))


L, M, R = LzmaEncoder.literal, LzmaEncoder.match, LzmaEncoder.short_rep
valid_symbols = [(L, 0x41), (L, 0x42), (L, 0x43), (L, 0x44), (M, 4, 8), (R,)]
made_round("made", valid_symbols)

# A stream whose code meets a direct bit's halved range exactly. A bit of 1
# after which every bit is 0 leaves the decoder's code equal to the bound
# (the encoder's low gains nothing more), the one value where "below" and
# "at most" part ways; probability bits meet it often in any stream, direct
# bits only once in millions. The stream ends right after a match whose last
# direct bit is its last bit of 1: footer 0b01 0000 of distance slot 14,
# distance 145, its four alignment bits 0.
made_round("tie_at_a_direct_bit", [(L, b) for b in base_text[:200]] + [(M, 145, 2)])
# A match of 9 from 8 bytes back, then six single bytes that repeat it: a
# copy eight bytes a turn would write 16 bytes for the match, one more than
# the chunk holds.
made_round("long_match_near_the_chunks_end", [(L, b) for b in b"ABCDEFGH"] + [(M, 8, 9)] + [(R,)] * 6)
refusals += [
    ("match_before_the_first_byte", "XZ_DATA_ERROR", made([(L, 0x41), (L, 0x42), (M, 3, 8)])[0], "bad"),
    ("repeat_at_the_first_byte", "XZ_DATA_ERROR", made([(R,), (R,)])[0], "bad"),
    # A chunk must use up exactly its compressed bytes.
    ("lzma_chunk_with_a_byte_to_spare", "XZ_DATA_ERROR", made(valid_symbols, b"\0")[0], "bad"),
    # A chunk that declares 6 bytes: four literals, then a match of 9 that
    # would run 7 bytes past the chunk's end (and past an output of the
    # declared size).
    ("match_past_the_chunks_end", "XZ_DATA_ERROR",
     made([(L, 0x41), (L, 0x42), (L, 0x43), (L, 0x44), (M, 4, 9)], declared=6)[0], "bad"),
]

for name, result, stream, verdict in refusals:
    said = xz_test(stream)
    if said != verdict:
        sys.exit("make_fixtures: xz -t says %s of %s, expected %s" % (said, name, verdict))
    file = "x_%s.xz" % name
    write(file, stream)
    manifest.append("refuse %s %s %s" % (name, result, file))

# The stream for the every-offset truncation and bounded-output sweeps: two
# blocks, the ARM filter, CRC32.
small = raw["arm"][:1500] + base_text[:1500]
write("small.raw", small)
write("small.xz", xz(small, "--arm", "--lzma2=preset=6", "--block-size=1700", "-C", "crc32"))
manifest.append("round small small.xz small.raw")

# The payload as the image carries it: check CRC32, the ARM filter, LZMA2 with
# a 32 MiB dictionary, the strongest preset.
write("payload.xz", xz(raw["arm"], "--arm", "--lzma2=preset=9e,dict=32MiB", "-C", "crc32"))
manifest.append("round payload payload.xz arm.raw")

# Seeds for the fuzzer: every stream of at most 4 KiB.
seeds = os.path.join(out_dir, "seeds")
os.makedirs(seeds, exist_ok=True)
for file in sorted(os.listdir(out_dir)):
    path = os.path.join(out_dir, file)
    if file.endswith(".xz") and os.path.getsize(path) <= 4096:
        with open(path, "rb") as src, open(os.path.join(seeds, file), "wb") as dst:
            dst.write(src.read())

with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")
