"""The clean log of the image's logging test build (startup/sysregs.h), as
the test kernel reports it, and what the start-up path must have logged.

The log at a fixed physical address: a count word, then up to ENTRIES
entries of four words (operation, start, end, issued at). The operation is
(CRm << 4) | opc2 of the (c7, CRm, opc2) maintenance operation, or REQUEST
for a call of cpu_variant_clean with the range r0 .. r1; a run of lines
cleaned one after another is one entry. The test kernel reports the words
with "words=ADDRESS:COUNT" on its semihosting command line, sixteen a line.
"""
import re

REQUEST = 0x100
CLEAN_INVALIDATE_LINES = 0xe1          # (c7, c14, 1) by address
ICACHE_INVALIDATE = 0x50               # (c7, c5, 0)
BRANCH_PREDICTOR_INVALIDATE = 0x56     # (c7, c5, 6)
NAMES = {
    REQUEST: "cpu_variant_clean",
    0x00: "invalidate the cache (c7, c0, 0)",
    ICACHE_INVALIDATE: "invalidate the instruction cache",
    BRANCH_PREDICTOR_INVALIDATE: "invalidate the branch predictor",
    0x60: "invalidate the data cache",
    0x70: "invalidate both caches",
    0xe0: "clean and invalidate the data cache",
    CLEAN_INVALIDATE_LINES: "clean and invalidate lines",
    0xe2: "clean and invalidate an entry by index",
    0xe3: "test, clean and invalidate",
    0xf0: "clean and invalidate the unified cache",
}
ENTRY_WORDS = 4
# QEMU's cortex-a15 and cortex-a7: 64-byte data-cache lines (CTR DminLine
# 4) and no whole-cache operations (ID_MMFR1 bits 19-16 are 0), so the
# ARMv7 clean routine works line by line.
LINE = 64


def parse_option(text):
    """ADDRESS:ENTRIES, as the build passes them."""
    address, entries = text.split(":")
    return int(address, 0), int(entries, 0)


def kernel_argument(address, entries):
    return f"words=0x{address:x}:0x{1 + ENTRY_WORDS * entries:x}"


def clean(start, end, place, write_back=True):
    """What cpu_variant_clean(start, end) logs on those cores: the request;
    unless nothing is written back (the caches are not on yet), the lines
    from start's to (end - 1)'s, none when that is below start's; then the
    instruction-cache invalidate."""
    want = [(REQUEST, start, end, place)]
    first, last = start & ~(LINE - 1), (end - 1) & ~(LINE - 1) & 0xffffffff
    if write_back and last >= first:
        want.append((CLEAN_INVALIDATE_LINES, first, (last + LINE) & 0xffffffff, place))
    want.append((ICACHE_INVALIDATE, 0, 0, place))
    return want


def disable(place):
    """What cpu_variant_disable logs on those cores."""
    return [(BRANCH_PREDICTOR_INVALIDATE, 0, 0, place)]


def describe(entries):
    def text(op, start, end, place):
        span = f" 0x{start:08x}..0x{end:08x}" if op == REQUEST or op & 0xf == 1 or start or end else ""
        return f"  {NAMES.get(op, hex(op))}{span} from {place}"
    return "\n".join(text(*entry) for entry in entries)


def check(lines, address, entries, want, places):
    """None when the log that the kernel reported from address holds
    exactly want, in order; else what is wrong. places: (name, start, end)
    of the copies of the start-up code, each entry's issuing address is
    named by the first that holds it."""
    words, at = [], address
    for line in lines:
        m = re.match(r"words addr=0x(\w+) values=(\S+)$", line)
        if m and int(m.group(1), 16) == at:
            values = [int(v, 16) for v in m.group(2).split(",")]
            words += values
            at += 4 * len(values)
    if len(words) != 1 + ENTRY_WORDS * entries:
        return f"the clean log at 0x{address:x} is not in the report ({len(words)} words)"
    count = words[0]
    if count > entries:
        return f"the clean log overflowed: {count} entries, room for {entries}"

    def place(issued):
        return next((name for name, start, end in places if start <= issued < end), f"0x{issued:08x}")

    got = [tuple(words[1 + ENTRY_WORDS * i:1 + ENTRY_WORDS * (i + 1)]) for i in range(count)]
    got = [(op, start, end, place(issued)) for op, start, end, issued in got]
    if got != want:
        return f"the clean log holds\n{describe(got)}\nexpected\n{describe(want)}"
    return None
