#!/usr/bin/env python3
"""Checks of the start-up code as built into an image.

  check_startup.py IMAGE.elf DT_RAM_BASE_OBJECT...

1. The processor table: its 19 records read out of the linked image (values,
   masks and the one instruction of each slot, decoded to the routine it
   branches to or to a return), and the identifications that must pick a
   given row pick it, by the first-match rule applied to those records.
2. The code order that uefi_boot_continue's clean relies on, and that a
   moved image relies on (everything the old image runs after the copy lies
   within 0x800 bytes of fixup_stage); startup_layout_table holds the link
   addresses of what it names.
3. The RAM-base query's object uses no global or static data: no data
   sections with contents, and no relocation that would load an absolute or
   GOT-relative address.
4. The fatal halt and all three traps are in the image, called or not, and
   so is every text that the halt, the traps, the unpack driver and the XZ
   glue hand to the character output, each with its terminating NUL in the
   read-only data.
5. Every instruction that a record's processors can run through the table is
   one of their architecture: the entry points with the dispatch, the
   record's slots, and every routine the slots reach (through direct
   branches, transitively), disassembled and assembled again by the GNU
   assembler for the oldest architecture the record's identifications admit,
   which must accept each one and give back the same word. Without Thumb a bx
   is an undefined instruction; ARMv6 has no isb.

  check_startup.py --section-for SECTION ARCH ELF

checks, the same way, every instruction of one output section of ELF for
ARCH (the old-core harness's own code for ARMv4).
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

RECORD_WORDS = 5
RECORDS = 19
RETURN = 0xE1A0F00E          # mov pc, lr

# (main ID, row, enable, disable, clean); None = the slot returns.
V4, V7 = "mmu_enable_v4", "mmu_enable_v7"
EXPECTED_PICKS = [
    (0x41069265, 6, V4, "mmu_disable_v4", "dcache_clean_v5tej"),       # ARM926EJ-S
    (0x41129400, 5, "mpu_enable_arm940", "mpu_disable_arm940", "dcache_clean_arm940"),  # before row 14
    (0x4107B362, 17, "mmu_enable_v6", "mmu_disable_v4", "dcache_clean_v6"),  # ARM11
    (0x4107C000, 19, None, None, None),                                 # architecture 7, not ARM11
    (0x41807700, 7, None, None, None),                                  # ARM7 format
    (0x413FC0F0, 18, V7, "mmu_disable_v7", "dcache_clean_v7"),
    (0x512F04D0, 18, V7, "mmu_disable_v7", "dcache_clean_v7"),          # CPUID scheme, other implementer
    (0x410F7000, 7, None, None, None),                                  # bits 15-12 = 7 come first
    (0x56251311, 12, V4, "mmu_disable_v4", "dcache_clean_v5tej"),       # misses rows 10 and 11
    (0x00000000, 19, None, None, None),
    (0x412FC0F1, 18, V7, "mmu_disable_v7", "dcache_clean_v7"),          # QEMU's cortex-a15
    (0x410FC075, 18, V7, "mmu_disable_v7", "dcache_clean_v7"),          # QEMU's cortex-a7
    (0x41000000 | 0x0400, 1, None, None, None),                         # pre-ARM7 format
    (0x41807200, 3, V4, "mmu_disable_v4", None),                        # ARM720T
    (0x41007400, 4, "mpu_enable_arm740", "mpu_disable_arm740", "cache_invalidate_v3"),
    (0x4401A110, 8, V4, "mmu_disable_v4", "dcache_clean_v4"),           # SA-1100
    (0x6901B115, 9, V4, "mmu_disable_v4", "dcache_clean_v4"),           # SA-1110
    (0x5605690F, 10, V4, "mmu_disable_v4", "dcache_clean_v4"),
    (0x56158123, 11, V4, "mmu_disable_v4", "dcache_clean_v5tej"),
    (0x66015261, 13, "mmu_enable_fa526", "mmu_disable_v4", "dcache_clean_fa526"),
    (0x66015260, 19, None, None, None),                                 # FA526 mask needs revision bit 0
    (0x41129200, 14, V4, "mmu_disable_v4", "dcache_clean_v4"),          # ARMv4T
    (0x69052100, 15, V4, "mmu_disable_v4", "dcache_clean_v4"),          # ARMv5TE (XScale)
    (0x4106A260, 16, V4, "mmu_disable_v4", "dcache_clean_v5tej"),       # ARMv5TEJ, not part 0x926
]

# Code order: one range, cleaned by uefi_boot_continue, holds all of these
# in this order.
ORDER = ["cpu_variant_dispatch", "cpu_variant_table", "mmu_disable_v4", "dcache_clean_v7",
         "hyp_kernel_vectors", "kernel_handoff", "hyp_mmu_off_handoff", "uefi_boot_continue"]
# What the old image runs after copying itself.
AFTER_COPY = ["cpu_variant_clean", "cpu_variant_dispatch", "cpu_variant_table", "dcache_clean_v7",
              "dcache_clean_v6", "dcache_clean_v5tej", "dcache_clean_v4", "dcache_clean_fa526",
              "dcache_clean_arm940", "cache_invalidate_v3"]


FATAL_ROUTINES = ["halt_with_message", "trap_divide_by_zero", "trap_stack_corruption",
                  "trap_buffer_overflow"]
FATAL_TEXTS = [
    b"\n\n", b"\n\n -- System halted",
    b"Attempting division by 0!", b"stack-protector: Kernel stack is corrupted\n",
    b"detected buffer overflow",
    b"Uncompressing Orvik...", b" done, booting the kernel.\n", b"decompressor returned an error",
    b"Bug in the XZ decompressor", b"XZ decompressor ran out of memory",
    b"Input is not in the XZ format (wrong magic bytes)",
    b"Input was encoded with settings that are not supported by this XZ decoder",
    b"XZ-compressed data is corrupt",
]


class Failure(Exception):
    pass


def tool(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    syms = {}
    for line in tool("arm-none-eabi-nm", "-S", elf).splitlines():
        p = line.split()
        if len(p) >= 3:
            syms.setdefault(p[-1], []).append((int(p[0], 16), int(p[1], 16) if len(p) == 4 else 0))
    return {k: v[0] for k, v in syms.items()}


def read_text(elf):
    """The bytes of the .text section and its address."""
    out = tool("arm-none-eabi-readelf", "-SW", elf)
    for line in out.splitlines():
        m = re.search(r"\]\s+\.text\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            addr, off, size = (int(x, 16) for x in m.groups())
            with open(elf, "rb") as f:
                f.seek(off)
                return addr, f.read(size)
    raise Failure("no .text section")


def decode_slot(word, address, by_address):
    if word == RETURN:
        return None
    if (word & 0xFF000000) == 0xEA000000:       # b (always, no link)
        offset = (word & 0xFFFFFF) << 2
        if offset & 0x2000000:
            offset -= 1 << 26
        target = address + 8 + offset
        if target not in by_address:
            raise Failure(f"slot at 0x{address:x} branches to 0x{target:x}, no routine there")
        return by_address[target]
    raise Failure(f"slot at 0x{address:x} is 0x{word:08x}: neither a branch nor a return")


def check_table(elf, syms):
    text_addr, text = read_text(elf)
    start, _ = syms["cpu_variant_table"]
    end, _ = syms["cpu_variant_table_end"]
    if end - start != RECORDS * RECORD_WORDS * 4:
        raise Failure(f"the table is {end - start} bytes, not {RECORDS} records of 20 bytes")
    by_address = {}   # routines (symbols with a size) win over plain labels
    for name, (addr, size) in sorted(syms.items(), key=lambda kv: kv[1][1] == 0):
        if not name.startswith("$") and not name.startswith("."):
            by_address.setdefault(addr, name)
    records = []
    for i in range(RECORDS):
        at = start + 20 * i
        words = struct.unpack_from("<5I", text, at - text_addr)
        slots = [decode_slot(words[2 + k], at + 8 + 4 * k, by_address) for k in range(3)]
        records.append((words[0], words[1], slots))
    if records[-1] != (0, 0, [None, None, None]):
        raise Failure(f"the last record is {records[-1]}, not a match-all that does nothing")
    for midr, row, *want in EXPECTED_PICKS:
        picked = next(i for i, (v, m, _) in enumerate(records) if (midr ^ v) & m == 0) + 1
        if picked != row or records[picked - 1][2] != want:
            raise Failure(f"MIDR 0x{midr:08x} picks row {picked} {records[picked - 1][2]}, "
                          f"expected row {row} {want}")
    return records


def check_order(elf, syms):
    addrs = [syms[n][0] for n in ORDER]
    if addrs != sorted(addrs) or len(set(addrs)) != len(addrs):
        raise Failure("code order broken: " + ", ".join(f"{n}=0x{a:x}" for n, a in zip(ORDER, addrs)))
    fixup = syms["fixup_stage"][0]
    for n in AFTER_COPY:
        a, size = syms[n]
        if not (fixup < a and a + size <= fixup + 0x800):
            raise Failure(f"{n} at 0x{a:x} lies outside the 0x800 bytes after fixup_stage (0x{fixup:x})")
    text_addr, text = read_text(elf)
    table = syms["startup_layout_table"][0]
    words = struct.unpack_from("<5I", text, table - text_addr)
    want = [table] + [syms[n][0] for n in ("zi_start", "zi_end", "image_address_table",
                                          "image_address_table_end")]
    if list(words) != want:
        raise Failure(f"startup_layout_table holds {[hex(w) for w in words]}, expected {[hex(w) for w in want]}")
    if syms["hyp_vector_table"][0] % 32 or syms["hyp_kernel_vectors"][0] % 32:
        raise Failure("a HYP vector table is not on a 32-byte boundary")
    if syms["hyp_vector_table"][0] < syms["overlap_check_stage"][0]:
        raise Failure("the HYP stub lies before overlap_check_stage: a moved image would lose it")


def check_fatal_halt(elf, syms):
    text_addr, text = read_text(elf)
    for name in FATAL_ROUTINES:
        if name not in syms or syms[name][1] == 0:
            raise Failure(f"{name} is missing from the image")
    rodata = text[syms["extension_table"][0] - text_addr:syms["payload_start"][0] - text_addr]
    missing = [t for t in FATAL_TEXTS if t + b"\0" not in rodata]
    if missing:
        raise Failure(f"texts missing from the read-only data: {missing}")


ALLOWED_RELOCATIONS = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32", "R_ARM_PREL31",
                       "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL", "R_ARM_V4BX", "R_ARM_NONE"}


def check_no_global_data(obj):
    sections = tool("arm-none-eabi-readelf", "-SW", obj)
    for line in sections.splitlines():
        m = re.search(r"\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if not m:
            continue
        name, kind, size = m.group(1), m.group(2), int(m.group(3), 16)
        if re.match(r"\.(data|bss|tbss|tdata|got)", name) and size:
            raise Failure(f"{obj}: {name} holds {size} bytes of global data")
        if name.startswith(".rel") and not re.match(r"\.rel\.(text|debug|ARM)", name):
            raise Failure(f"{obj}: relocations for data ({name}): a stored address")
    relocs = tool("arm-none-eabi-readelf", "-rW", obj)
    current = ""
    for line in relocs.splitlines():
        if line.startswith("Relocation section"):
            current = line.split("'")[1]
        if "debug" in current:
            continue
        m = re.match(r"^[0-9a-f]{8}\s+[0-9a-f]{8}\s+(\S+)\s+[0-9a-f]{8}\s+(\S+)", line)
        if m and m.group(1) not in ALLOWED_RELOCATIONS:
            raise Failure(f"{obj}: relocation {m.group(1)} against {m.group(2)}")
        if m and re.match(r"\.(data|bss)", m.group(2)):
            raise Failure(f"{obj}: refers to global data {m.group(2)}")


# The oldest architecture that each row's identifications admit (GNU
# assembler names): rows 1, 2, 7 and 19 include the ARMv3 cores of the ARM6
# and ARM7 families, which run the dispatch and a return slot; the SA-110,
# SA-1100, SA-1110 and FA526 are ARMv4 without Thumb; ARM720T, ARM740T and
# ARM940T ARMv4T; the ARM11 family of row 17 ARMv6.
ROW_ARCHITECTURES = {1: "armv3", 2: "armv3", 3: "armv4t", 4: "armv4t", 5: "armv4t", 6: "armv5tej",
                     7: "armv3", 8: "armv4", 9: "armv4", 10: "armv5te", 11: "armv5te", 12: "armv5te",
                     13: "armv4", 14: "armv4t", 15: "armv5te", 16: "armv5tej", 17: "armv6",
                     18: "armv7-a", 19: "armv3"}

DISASSEMBLY = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S.*)$")
BRANCH = re.compile(r"^(bl?x?(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?)\s+([0-9a-f]+)(?:\s+<.*>)?$")


def disassemble(elf, start, stop):
    """(address, word, text) of every instruction in [start, stop), data words left out."""
    out = tool("arm-none-eabi-objdump", "-d", f"--start-address=0x{start:x}", f"--stop-address=0x{stop:x}", elf)
    found = []
    for line in out.splitlines():
        m = DISASSEMBLY.match(line)
        if m and not m.group(3).startswith(".word"):
            found.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    return found


def as_source(address, text):
    """The disassembler's text as assembler source: the alias it names in a
    comment, branch targets relative to the instruction, p15/c7 names."""
    alias = re.search(r"@ \((.*)\)$", text)
    if alias:
        text = alias.group(1)
    text = re.split(r"\s[@;]", text, maxsplit=1)[0].strip()
    m = BRANCH.match(text)
    if m:
        return f"{m.group(1)} .{int(m.group(2), 16) - address:+d}"
    text = re.sub(r"^(mrc|mcr)(\w*)\s+15,", r"\1\2 p15,", text)
    text = re.sub(r"\bcr(\d+)\b", r"c\1", text)
    return re.sub(r"\{(\d+)\}$", r"\1", text)


def reassemble(instructions, arch):
    """Problems found assembling the instructions again for arch: the ones
    refused, and the ones that come back as another word."""
    source = ".syntax unified\n.arm\n" + "".join(f"{as_source(a, t)}\n" for a, _, t in instructions)
    with tempfile.TemporaryDirectory() as d:
        src, obj, raw = (os.path.join(d, n) for n in ("code.s", "code.o", "code.bin"))
        with open(src, "w") as f:
            f.write(source)
        run = subprocess.run(["arm-none-eabi-as", f"-march={arch}", "-o", obj, src],
                             capture_output=True, text=True)
        problems = []
        for line in run.stderr.splitlines():
            m = re.match(r".*code\.s:(\d+): Error: (.*)", line)
            if m:
                a, w, t = instructions[int(m.group(1)) - 3]
                problems.append(f"0x{a:x} {w:08x} {t}: {m.group(2)}")
        if run.returncode != 0:
            return problems or [run.stderr.strip()]
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", obj, raw], check=True)
        with open(raw, "rb") as f:
            data = f.read()
    words = struct.unpack(f"<{len(data) // 4}I", data)
    return [f"0x{a:x} {w:08x} {t}: assembles to {g:08x}"
            for (a, w, t), g in zip(instructions, words) if g != w]


def routine_ranges(syms):
    """Routine name -> (start, end): symbols with a size, and the entry
    points with the dispatch as one block up to the table."""
    ranges = {n: (a, a + size) for n, (a, size) in syms.items() if size and not n.startswith("$")}
    ranges["cpu_variant_dispatch"] = (syms["cpu_variant_enable"][0], syms["cpu_variant_table"][0])
    return ranges


def check_architectures(elf, syms, records):
    ranges = routine_ranges(syms)
    starts = {a: n for n, (a, _) in ranges.items()}
    table = syms["cpu_variant_table"][0]
    code = {}   # routine -> its instructions, and the routines it branches to
    def load(name):
        if name not in code:
            instructions = disassemble(elf, *ranges[name])
            callees = set()
            for a, _, t in instructions:
                m = BRANCH.match(re.split(r"\s[@;]", t, maxsplit=1)[0].strip())
                target = int(m.group(2), 16) if m else None
                if target in starts and starts[target] != name:
                    callees.add(starts[target])
            code[name] = (instructions, callees)
        return code[name]
    checked, failures = 0, []
    for row, (_, _, slots) in enumerate(records, 1):
        arch = ROW_ARCHITECTURES[row]
        slot_at = table + 20 * (row - 1) + 8
        reached, todo, instructions = set(), ["cpu_variant_dispatch"] + [s for s in slots if s], []
        while todo:
            name = todo.pop()
            if name not in reached:
                reached.add(name)
                body, callees = load(name)
                instructions += body
                todo += sorted(callees)
        instructions += disassemble(elf, slot_at, slot_at + 12)
        problems = reassemble(instructions, arch)
        if problems:
            failures.append(f"row {row} ({arch}; {', '.join(sorted(reached))}): " + "; ".join(problems))
        checked += len(instructions)
    if failures:
        raise Failure("\n  ".join(failures))
    return checked


def check_section_for(section, arch, elf):
    out = tool("arm-none-eabi-readelf", "-SW", elf)
    m = re.search(r"\]\s+" + re.escape(section) + r"\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", out)
    if not m:
        raise Failure(f"no section {section} in {elf}")
    start, size = int(m.group(1), 16), int(m.group(2), 16)
    instructions = disassemble(elf, start, start + size)
    problems = reassemble(instructions, arch)
    if problems:
        raise Failure(f"{section} of {elf} for {arch}: " + "; ".join(problems))
    return len(instructions)


def main():
    try:
        if sys.argv[1] == "--section-for":
            section, arch, elf = sys.argv[2:5]
            count = check_section_for(section, arch, elf)
            print(f"ok: {count} instructions of {section} assemble for {arch}")
            return 0
        elf, objects = sys.argv[1], sys.argv[2:]
        syms = symbols(elf)
        records = check_table(elf, syms)
        check_order(elf, syms)
        check_fatal_halt(elf, syms)
        for obj in objects:
            check_no_global_data(obj)
        checked = check_architectures(elf, syms, records)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    print(f"ok: {RECORDS} records, {len(EXPECTED_PICKS)} identifications, code order, "
          f"layout table, {len(FATAL_ROUTINES)} fatal routines and {len(FATAL_TEXTS)} texts, "
          f"{len(objects)} object(s) without global data, "
          f"{checked} instructions assembled again for their records' architectures")
    return 0


if __name__ == "__main__":
    sys.exit(main())
