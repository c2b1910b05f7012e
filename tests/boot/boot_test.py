#!/usr/bin/env python3
"""Boot tests: the image with the test kernel inside, under qemu-system-arm.

Each case boots one image one way (QEMU's own loader, or the generic loader
at a chosen address with a small entry stub, or the UEFI re-entry pre-stage),
reads the test kernel's report from a semihosting file kept apart from the
serial console, and checks it against what the case expects: the kernel's
address (RAM base + 0x8000), its registers, mode and masks, the flat section
map below it, the image's moved copy above it. Cases whose payload is broken
expect the processor to stop in halt_with_message and the kernel never to run.
Where QEMU models a system register so that no report could show what the
image writes to it (ICC_HSRE reads 0xf whatever is written), a debugger on
QEMU's gdbstub stands in for that register.

Usage: boot_test.py --images DIR --prestage FILE --clean-log ADDRESS:ENTRIES CASE
       boot_test.py --list
DIR holds small.img, padded.img, large.img and the test builds cleanlog.img,
cleanlog-padded.img and cleanlog-large.img (log their cache maintenance at
ADDRESS, room for ENTRIES entries: --clean-log ADDRESS:ENTRIES) and
stream-shifted.img, each with its .elf file.
"""
import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import clean_log

KERNEL_TEXT_OFFSET = 0x8000
QEMU_KERNEL_ADDRESS = 0x40010000      # where -kernel puts a raw file on virt
QEMU_TREE = 0x48000000                # QEMU's own tree with -m 1024
UEFI_MACHINE_NUMBER = 0xffffffff
STUB_ADDRESS = QEMU_KERNEL_ADDRESS    # an entry stub is itself loaded by -kernel
TREE_ADDRESS = 0x4ff00000             # where a case's own tree is loaded
BOOT_DATA_ADDRESS = 0x4fe00000        # where a case's other boot data is loaded
PRESTAGE_TABLE = 0x4f000000
RAM = (0x40000000, 0x80000000)
UEFI_IMAGE_ADDRESS = 0x41000000       # where the pre-stage's image lies
UEFI_DESTINATION = 0x40208000
PRESTAGE_CONVENTIONAL = 5             # the pre-stage's way into the image's first byte
PSR_MASKS = 0x1c0                     # A, I, F
PSR_ABORT_MASK = 0x100
PSR_SVC_ALL_MASKED = 0x1d3            # SVC, A, I and F masked, ARM state (bits 8-0)
TTBCR_CLEARED_BY_ENABLE = 0x80000017  # EAE, PD0, N: short descriptors, TTBR0 for everything
# TTBCR as a loader or firmware that ran with LPAE's long descriptors may
# leave it: EAE, a 2 GiB / 2 GiB split (T0SZ 1, T1SZ 1), write-back inner
# shareable walks through both TTBRs.
TTBCR_LONG_DESCRIPTORS = 0xb5013501
# The HYP configuration that a loader which last ran a guest may leave: HCR
# with stage 2 on (VM, for which the pre-stage gives stage 2 an identity
# map), SWIO, FMO/IMO/AMO, FB, BSU inner shareable and the traps TWI, TWE,
# TSC, TIDCP and TAC; HCPTR trapping CP10/CP11, trace and CPACR; HSTR
# trapping CP15 c9 and c15; HSCTLR with the instruction cache and alignment
# checks on; the guest's identification in VPIDR and VMPIDR; the guest's
# SCTLR.ITD, SED, WXN and UWXN. None of them acts on the pre-stage, which
# runs in HYP mode until it jumps, and none traps what the image's SVC-mode
# path does (that would end a boot without the clear in the stub's dispatch,
# a hang), so that a stub that kept one lets the kernel show it.
SCTLR_CLEARED_BY_STUB = 0x180180      # ITD, SED, WXN, UWXN
LOADER_HYP_STATE = dict(hcr=0x0038663b, hcptr=0x80108c00, hstr=0x8200, hsctlr=0x1002,
                        vpidr=0x410fc075, vmpidr=0x80000101, sctlr_set=SCTLR_CLEARED_BY_STUB)
ICC_HSRE_ENABLE = 0x9                 # system-register access (bit 0), lower modes (bit 3)

# A tree with "#address-cells" and "#size-cells" of 1 and the given memory
# nodes; each node is a list of (name, properties) of cell lists.
def tree(cells, *nodes):
    ac, sc = cells
    text = [f"/dts-v1/;\n/ {{\n  #address-cells = <{ac}>;\n  #size-cells = <{sc}>;\n  chosen {{ }};\n"]
    for name, props in nodes:
        text.append(f"  {name} {{\n    device_type = \"memory\";\n")
        for prop, values in props.items():
            text.append(f"    {prop} = <{' '.join(hex(v) for v in values)}>;\n")
        text.append("  };\n")
    text.append("};\n")
    return "".join(text)


# The cases. Keys:
#   image    small (the code alone, ends below fixup_stage when unpacked right
#            below QEMU's -kernel address), padded (256 KiB: makes the image
#            move), large (20 MiB of real ARM code); test builds around the
#            small kernel: cleanlog (logs its cache maintenance; with the
#            padded and the large kernel cleanlog-padded, cleanlog-large),
#            stream-shifted (XZ stream and size word at offsets 4n + 2)
#   load     "kernel": QEMU's -kernel; an address: the generic loader puts the
#            image there and a stub loaded by -kernel jumps to it
#   prestage the image at load is entered by the pre-stage (way 5) instead of
#            the stub, with QEMU's r1 and r2, the loader's r8-r12 at 0x1a, and
#            mode (entered in that mode), hdcr and ich_hcr, hcr, hcptr, hstr,
#            hsctlr, vpidr, vmpidr (HYP registers preset) and sctlr_set (bits
#            set in SCTLR); a value left out stays as QEMU made it (HCR,
#            HCPTR, HSTR, HSCTLR and ICH_HCR are 0 there; VPIDR and VMPIDR
#            are MIDR and MPIDR)
#   unmask   the CPSR mask bits (A 0x100, I 0x80, F 0x40) that the pre-stage
#            clears before it enters the image (prestage and uefi cases)
#   ttbcr    TTBCR as the pre-stage leaves it for the image (prestage and
#            uefi cases; default 0, QEMU's reset value)
#   icc_hsre the ICC_HSRE that hyp_mode_prepare finds, where QEMU's (always
#            0xf) would hide what the stub writes: (value at the first read,
#            whether the written bit 0 sticks); a debugger stands in for it
#   junk     the zero-initialised data where fixup_stage clears it (after
#            the image, or after its moved copy) holds junk at the start
#   r1, r2   what the stub passes (default: QEMU's own values); r2 may be
#            "tree" (the case's dts, loaded unchanged) or "atag" (boot data
#            that is not a device tree)
#   cpu, hyp QEMU processor and virtualization=on; gic: gic-version
#   base     the RAM base the image must choose
#   moved    the image must have moved above the kernel
#   enable   where the caches were turned on: "image" (the loaded image),
#            "copy" (the moved copy, after a deferral) or None (no map)
#   halt     the payload is broken: the processor must stop in
#            halt_with_message and the kernel must never run
#   uefi     the pre-stage's way (0-3) into uefi_boot_continue
#   clean_log the cache maintenance that a cleanlog image logs must be
#            exactly that of the road, in order: a move's clean of the copy
#            (from the old image), or the UEFI re-entry's of its code and the
#            tree; the kernel's clean; the disable
CASES = {
    # QEMU's own loader and tree.
    "qemu-kernel-a15": dict(image="small", load="kernel", cpu="cortex-a15", base=0x40000000,
                            moved=False, enable="image", junk=True),
    "qemu-kernel-a7": dict(image="small", load="kernel", cpu="cortex-a7", base=0x40000000,
                           moved=False, enable="image"),
    "qemu-kernel-move-a15": dict(image="padded", load="kernel", cpu="cortex-a15", base=0x40000000,
                                 moved=True, enable="image"),
    "qemu-kernel-move-a7": dict(image="padded", load="kernel", cpu="cortex-a7", base=0x40000000,
                                moved=True, enable="image"),
    # What a move cleans (the test build that logs its cache maintenance):
    # the copy, from the old image before the jump into it, then the kernel
    # from the copy before the caches go off; without a move the kernel
    # alone.
    "qemu-kernel-move-cleans": dict(image="cleanlog-padded", load="kernel", cpu="cortex-a15", base=0x40000000,
                                    moved=True, enable="image", clean_log=True),
    "hyp-kernel-move-cleans": dict(image="cleanlog-padded", load="kernel", cpu="cortex-a7", hyp=True,
                                   base=0x40000000, moved=True, enable="image", clean_log=True),
    "qemu-kernel-cleans": dict(image="cleanlog", load="kernel", cpu="cortex-a7", base=0x40000000,
                               moved=False, enable="image", clean_log=True),
    "qemu-kernel-large-move": dict(image="large", load="kernel", cpu="cortex-a15", base=0x40000000,
                                   moved=True, enable="image", timeout=60),
    # The same with the 20 MiB kernel: the copy and the whole kernel, every
    # line of each, cleaned to memory before the jumps.
    "qemu-kernel-large-move-cleans": dict(image="cleanlog-large", load="kernel", cpu="cortex-a15",
                                          base=0x40000000, moved=True, enable="image", clean_log=True,
                                          timeout=60),
    # The XZ stream and its size word on no 4-byte boundary.
    "stream-shifted": dict(image="stream-shifted", load="kernel", cpu="cortex-a7", base=0x40000000,
                           moved=False, enable="image"),
    # A tree from dtc through -dtb: QEMU replaces its memory nodes with its own
    # (which holds the guess), the others pass through.
    "qemu-kernel-dtb": dict(image="small", load="kernel", cpu="cortex-a7", base=0x40000000,
                            moved=False, enable="image",
                            dtb=tree((1, 1), ("ram@30000000", {"reg": [0x30000000, 0x100000]}))),
    # Placed at chosen addresses (the stub keeps QEMU's r1 and r2).
    # (QEMU's own boot code lies at 0x40000000: the image starts a 128 MiB
    # block further up.)
    "placed-deferred-move": dict(image="small", load=0x50000000, cpu="cortex-a15", base=0x50000000,
                                 moved=True, enable="copy", junk=True),
    # The caches come on only in the copy: the move's clean writes nothing
    # back but still invalidates the instruction cache.
    "placed-deferred-move-cleans": dict(image="cleanlog", load=0x50000000, cpu="cortex-a15", base=0x50000000,
                                        moved=True, enable="copy", clean_log=True),
    # Clear of QEMU's tree at 0x48000000: the kernel ends below the image.
    "placed-above-kernel-large": dict(image="large", load=0x51800000, cpu="cortex-a7", base=0x50000000,
                                      moved=False, enable="image", timeout=60),
    # RAM base from trees made by dtc, passed unchanged by the stub.
    "tree-guess-inside": dict(
        image="small", load=0x40100000, r2="tree", cpu="cortex-a15", base=0x40000000, moved=False,
        enable="image",
        dts=tree((1, 1), ("ram@30000000", {"reg": [0x30000000, 0x100000]}),
                 ("ram@40000000", {"reg": [0x50000000, 0x1000000, 0x40000000, 0x40000000]}))),
    "tree-lowest-wins-at-once": dict(
        image="small", load=0x40100000, r2="tree", cpu="cortex-a15", base=0x40400000, moved=False,
        enable="image",
        dts=tree((1, 1), ("ram@40400000", {"reg": [0x40400000, 0x3fc00000]}))),
    "tree-lowest-raised-deferred": dict(
        image="small", load=0x40100000, r2="tree", cpu="cortex-a7", base=0x40200000, moved=False,
        enable="image",
        dts=tree((1, 1), ("ram@40100000", {"reg": [0x40110000, 0x3fef0000]}))),
    "tree-above-4g-passed-over": dict(
        image="small", load=0x78000000, r2="tree", cpu="cortex-a15", base=0x40000000, moved=False,
        enable="image",
        dts=tree((2, 2), ("ram@100000000", {"reg": [1, 0, 0, 0x40000000, 0, 0x40000000, 0, 0x30000000]}))),
    "tree-usable-memory-preferred": dict(
        image="small", load=0x40100000, r2="tree", cpu="cortex-a7", base=0x42000000, moved=False,
        enable="image",
        dts=tree((1, 1), ("ram@40000000", {"reg": [0x40000000, 0x40000000],
                                            "orvik,usable-memory": [0x42000000, 0x10000000]}))),
    "not-a-device-tree": dict(image="small", load=0x48100000, r1=0xc1a, r2="atag", cpu="cortex-a15",
                              base=0x48000000, moved=False, enable="image"),
    # Entered in user mode: the image asks for SVC mode through semihosting
    # request 0x17 before anything else; QEMU serves no such request and
    # stops, naming it, with the image's program counter.
    "user-mode-entry": dict(image="small", load=0x48100000, user=True, cpu="cortex-a15"),
    # The test kernel's report of what a UEFI start leaves: "/chosen" points
    # at a system table with two configuration tables and at a memory map of
    # three descriptors (made up here, loaded beside the tree).
    "kernel-reports-uefi-tables": dict(image="small", load=0x40100000, r2="tree", cpu="cortex-a15",
                                       base=0x40000000, moved=False, enable="image", uefi_tables=True,
                                       dts=None),
    # Entered in FIQ mode, whose r8-r12 are its own: the kernel still gets
    # the loader's r2 and the SVC-mode hand-off, whatever the loader's r8-r12.
    "fiq-mode-entry": dict(image="small", load=UEFI_IMAGE_ADDRESS, prestage=dict(mode=0x11),
                           cpu="cortex-a15", base=0x40000000, moved=False, enable="image"),
    # Entered with every mask open: IRQ and FIQ come masked, the
    # asynchronous-abort mask stays open.
    "abort-mask-open": dict(image="small", load=UEFI_IMAGE_ADDRESS, prestage={}, unmask=0x1c0,
                            cpu="cortex-a7", base=0x40000000, moved=False, enable="image"),
    # HYP entry: the kernel is entered in HYP mode.
    "hyp-kernel": dict(image="small", load="kernel", cpu="cortex-a15", hyp=True, base=0x40000000,
                       moved=False, enable="image"),
    # With the GIC system registers (ID_PFR1 bits 31-28): the stub clears
    # ICH_HCR, and keeps exactly HDCR's low five bits of a preset value.
    "hyp-kernel-gicv3": dict(image="small", load=UEFI_IMAGE_ADDRESS, cpu="max", hyp=True, gic=3,
                             prestage=dict(hdcr=0xee3, ich_hcr=0x08004000),
                             base=0x40000000, moved=False, enable="image"),
    # The stub sets ICC_HSRE's bits 0 and 3 over what it finds, and clears
    # ICH_HCR only when bit 0 then reads back as 1: an ICC_HSRE that reads
    # 0x2 first and keeps what is written, and one that reads 0 and keeps
    # its bit 0 at 0 (ICH_HCR stays as the loader left it).
    "hyp-gicv3-sre-enabled": dict(image="small", load=UEFI_IMAGE_ADDRESS, cpu="max", hyp=True, gic=3,
                                  prestage=dict(ich_hcr=0x08004000), icc_hsre=(0x2, True),
                                  base=0x40000000, moved=False, enable="image"),
    "hyp-gicv3-sre-stays-off": dict(image="small", load=UEFI_IMAGE_ADDRESS, cpu="max", hyp=True, gic=3,
                                    prestage=dict(ich_hcr=0x08004000), icc_hsre=(0x0, False),
                                    base=0x40000000, moved=False, enable="image"),
    # Entered in HYP mode as a loader that last ran a guest leaves it, with
    # every mask open: the stub clears HCR, HCPTR, HSTR and HSCTLR, and the
    # path leaves HYP mode with all three masks set (SPSR_hyp at the
    # kernel's entry holds the path's SVC state).
    "hyp-kernel-loader-state": dict(image="small", load=UEFI_IMAGE_ADDRESS, cpu="cortex-a15", hyp=True,
                                    prestage=LOADER_HYP_STATE, unmask=0x1c0,
                                    base=0x40000000, moved=False, enable="image"),
    # Left with LPAE's long-descriptor format selected: the flat map's
    # short descriptors are walked as such (EAE cleared, TTBR0 for all).
    "long-descriptors-left": dict(image="small", load=UEFI_IMAGE_ADDRESS, prestage={},
                                  ttbcr=TTBCR_LONG_DESCRIPTORS, cpu="cortex-a15", base=0x40000000,
                                  moved=False, enable="image"),
    "hyp-kernel-move": dict(image="padded", load="kernel", cpu="cortex-a7", hyp=True, base=0x40000000,
                            moved=True, enable="image"),
    # Broken payloads: the kernel is never entered.
    "payload-not-xz": dict(image="small", load="kernel", cpu="cortex-a15", halt="magic"),
    "payload-cut-short": dict(image="small", load="kernel", cpu="cortex-a15", halt="short"),
    # The UEFI re-entry, in each of its four entry states.
    "uefi-svc-mmu-off": dict(image="small", uefi=0, cpu="cortex-a15", enable="image"),
    "uefi-svc-mmu-on": dict(image="small", uefi=1, cpu="cortex-a15", enable=None),
    "uefi-hyp-mmu-off": dict(image="small", uefi=2, cpu="cortex-a15", hyp=True, enable="image"),
    "uefi-hyp-mmu-on": dict(image="small", uefi=3, cpu="cortex-a7", hyp=True, enable=None),
    # Leaving HYP mode masks asynchronous aborts too, open as they were.
    "uefi-hyp-mmu-off-unmasked": dict(image="small", uefi=2, unmask=0x1c0, cpu="cortex-a15", hyp=True,
                                      enable="image"),
    # Firmware that ran with long descriptors and left the MMU off: the
    # re-entry's own map still goes in with short descriptors.
    "uefi-svc-mmu-off-long-descriptors": dict(image="small", uefi=0, ttbcr=TTBCR_LONG_DESCRIPTORS,
                                              cpu="cortex-a15", enable="image"),
    # The firmware's masks stay as they are, open ones too.
    "uefi-svc-mmu-off-unmasked": dict(image="small", uefi=0, unmask=0x1c0, cpu="cortex-a7",
                                      enable="image"),
    # What the re-entry cleans: its code, then the whole tree (and then the
    # kernel), in both ways that run on the firmware's caches; with the MMU
    # off the tree's clean writes nothing back.
    "uefi-svc-mmu-on-cleans": dict(image="cleanlog", uefi=1, unmask=0x180, cpu="cortex-a15",
                                   enable=None, clean_log=True),
    "uefi-hyp-mmu-on-cleans": dict(image="cleanlog", uefi=3, cpu="cortex-a15", hyp=True,
                                   enable=None, clean_log=True),
    "uefi-svc-mmu-off-cleans": dict(image="cleanlog", uefi=0, cpu="cortex-a7", enable="image", clean_log=True),
    # The HYP-mode stub's requests, made by the pre-stage from SVC mode.
    "hyp-stub-requests": dict(image="small", uefi=4, cpu="cortex-a15", hyp=True, stub_protocol=True),
}

FAKE_SYSTEM_TABLE = 0x4fd00000
FAKE_MEMORY_MAP = 0x4fd10000
FAKE_DESCRIPTORS = [(7, 0x40000000, 0x10000, 0xf), (2, 0x41000000, 0x20, 0xf), (11, 0x9000000, 1, 0x8000000000000001)]
FAKE_TABLES = [(bytes(range(16)), 0x4fd20000), (bytes(range(16, 32)), 0x4fd30000)]

UEFI_TREE = tree((1, 1), ("memory@40000000", {"reg": [0x40000000, 0x40000000]})).replace(
    "chosen { };",
    "chosen {\n    orvik,uefi-system-table = <0 0x%x>;\n    orvik,uefi-mmap-start = <0 0x%x>;\n"
    "    orvik,uefi-mmap-size = <%d>;\n    orvik,uefi-mmap-desc-size = <48>;\n"
    "    orvik,uefi-mmap-desc-ver = <1>;\n  };" % (FAKE_SYSTEM_TABLE, FAKE_MEMORY_MAP, 48 * len(FAKE_DESCRIPTORS)))


def fake_uefi_blobs():
    """A 32-bit UEFI system table (configuration-table count at 0x40, their
    address at 0x44), its configuration tables, and a memory map."""
    table = bytearray(0x48)
    table[0:8] = b"IBI SYST"
    struct.pack_into("<II", table, 0x40, len(FAKE_TABLES), FAKE_SYSTEM_TABLE + 0x100)
    table = bytes(table).ljust(0x100, b"\0")
    table += b"".join(guid + struct.pack("<I", at) for guid, at in FAKE_TABLES)
    mmap = b"".join(struct.pack("<IIQQQQ", t, 0, phys, 0, pages, attr).ljust(48, b"\0")
                    for t, phys, pages, attr in FAKE_DESCRIPTORS)
    return table, mmap


class Failure(Exception):
    pass


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            syms[parts[-1]] = (int(parts[0], 16), int(parts[1], 16) if len(parts) == 4 else 0)
    return syms


def arm_words(*words):
    return b"".join(struct.pack("<I", w & 0xffffffff) for w in words)


MSR_CPSR_C_USER = 0xE321F0D0       # msr cpsr_c, #0xd0: user mode, IRQ and FIQ masked


def entry_stub(image_address, r1=None, r2=None, user=False):
    """ldr r1/r2 from the words after the code when given, then the jump;
    with user, the stub first drops to user mode."""
    code, data = [], []
    prefix = [MSR_CPSR_C_USER] if user else []
    regs = [(1, r1), (2, r2)]
    count = sum(v is not None for _, v in regs) + 1
    for reg, value in regs:
        if value is not None:
            code.append(("ldr", reg, len(data)))
            data.append(value)
    code.append(("ldr", 15, len(data)))
    data.append(image_address)
    words = []
    for i, (_, reg, slot) in enumerate(code):
        offset = (count + slot) * 4 - (i * 4 + 8)   # ldr rX, [pc, #+/-offset]
        up = 1 << 23 if offset >= 0 else 0
        words.append(0xe51f0000 | up | (reg << 12) | abs(offset))
    return arm_words(*prefix, *words, *data)


def parse_report(text):
    report = {"lines": text.splitlines(), "memory": [], "map_entries": [], "crc": {}}
    for line in report["lines"]:
        for key, value in re.findall(r"([\w-]+)=(\S+)", line):
            if line.startswith("memory "):
                continue
            report.setdefault(key, value)
        if line.startswith("memory node="):
            report["memory"].append(line)
        m = re.match(r"map-entry index=(\w+) value=(\w+)", line)
        if m:
            report["map_entries"].append((int(m.group(1), 16), int(m.group(2), 16)))
        m = re.match(r"map=(\w+)", line)
        if m:
            report["map"] = m.group(1)
        m = re.match(r"crc-range addr=(\w+) len=(\w+) crc=(\w+)", line)
        if m:
            report["crc"][int(m.group(1), 16)] = int(m.group(3), 16)
        m = re.match(r"hyp (.*)", line)
        if m:
            for key, value in re.findall(r"(\w+)=(\w+)", m.group(1)):
                report["hyp_" + key] = int(value, 16)
    return report


class GdbRemote:
    """A debugger on QEMU's gdbstub (a Unix socket): software breakpoints,
    continue, and the general registers through the packets g and G (QEMU
    answers p and P only to a debugger that has read its register
    description). Every call is bounded by the deadline."""

    def __init__(self, path, deadline):
        self.deadline, self.buffer = deadline, b""
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                check(time.monotonic() < deadline, "QEMU's gdbstub did not open")
                time.sleep(0.02)

    def request(self, data):
        """Sends one packet and returns the answer, or None when QEMU has
        ended (the kernel's exit)."""
        self.sock.settimeout(max(self.deadline - time.monotonic(), 0.01))
        body = data.encode()
        try:
            self.sock.sendall(b"$%s#%02x" % (body, sum(body) & 0xff))
            while True:
                self.buffer = self.buffer.lstrip(b"+")
                end = self.buffer.find(b"#")
                if self.buffer.startswith(b"$") and 0 <= end <= len(self.buffer) - 3:
                    break
                chunk = self.sock.recv(4096)
                if not chunk:
                    return None
                self.buffer += chunk
        except (BrokenPipeError, ConnectionResetError):
            return None
        except socket.timeout:
            raise Failure(f"time-out waiting for QEMU's gdbstub to answer {data!r}")
        answer, self.buffer = self.buffer[1:end].decode(), self.buffer[end + 3:]
        if answer[:1] in ("W", "X"):
            return None                 # QEMU has ended and may have closed the socket
        self.sock.sendall(b"+")
        return answer

    def registers(self):
        raw = self.request("g")
        return raw, [struct.unpack_from("<I", bytes.fromhex(raw[8 * i:8 * i + 8]))[0] for i in range(16)]

    def set_register(self, number, value):
        raw, _ = self.registers()
        raw = raw[:8 * number] + struct.pack("<I", value).hex() + raw[8 * number + 8:]
        check(self.request("G" + raw) == "OK", f"the gdbstub did not set r{number}")

    def run_to_breakpoint(self):
        """Continues; returns the program counter of the next breakpoint, or
        None when QEMU ends first."""
        if self.request("c") is None:
            return None
        return self.registers()[1][15]

    def set_breakpoint(self, address, on=True):
        check(self.request(("Z0" if on else "z0") + f",{address:x},4") == "OK",
              f"the gdbstub refused a breakpoint at 0x{address:x}")


def cp15_accesses(image, start, size, register):
    """(offset, is read, Rt) of every MRC or MCR of the CP15 register
    (opc1, CRn, CRm, opc2) among the ARM instructions in [start, start + size)."""
    opc1, crn, crm, opc2 = register
    found = []
    for at in range(start, start + size, 4):
        word = struct.unpack_from("<I", image, at)[0]
        if (word & 0x0f000f10 == 0x0e000f10 and (word >> 21) & 7 == opc1 and (word >> 16) & 15 == crn
                and word & 15 == crm and (word >> 5) & 7 == opc2):
            found.append((at, bool(word & (1 << 20)), (word >> 12) & 15))
    return found


ICC_HSRE = (4, 12, 9, 5)


def icc_hsre_stand_in(image, syms, load, first, sticks):
    """A debugger session for Qemu.run, for a processor whose ICC_HSRE holds
    first and takes what is written (bit 0 cleared unless sticks). QEMU's
    ICC_HSRE always reads 0xf, whatever is written: the debugger stops
    right after each read of ICC_HSRE in hyp_mode_prepare and puts the stand-
    in's value into the read's destination, and at each write takes the
    written value. The session returns the values written."""
    start, size = syms["hyp_mode_prepare"]
    accesses = cp15_accesses(image, start, size, ICC_HSRE)
    check(any(read for _, read, _ in accesses) and any(not read for _, read, _ in accesses),
          f"hyp_mode_prepare does not both read and write ICC_HSRE: {accesses}")
    # A read's destination holds the value once the read has run: at the
    # next instruction. Each breakpoint is taken once, as the stub runs once.
    stops = {load + at + (4 if read else 0): (read, rt) for at, read, rt in accesses}

    def session(gdb):
        value, written = first, []
        for address in stops:
            gdb.set_breakpoint(address)
        while (pc := gdb.run_to_breakpoint()) is not None:
            check(pc in stops, f"stopped at 0x{pc:x}, no breakpoint of the stand-in")
            gdb.set_breakpoint(pc, on=False)
            read, rt = stops[pc]
            if read:
                gdb.set_register(rt, value)
            else:
                written.append(gdb.registers()[1][rt])
                value = written[-1] if sticks else written[-1] & ~1
        return written
    return session


class Qemu:
    def __init__(self, work, case, args):
        self.work, self.case = work, case
        self.semihosting = os.path.join(work, "semihosting.txt")
        self.serial = os.path.join(work, "serial.txt")
        self.qmp = os.path.join(work, "qmp.sock")
        self.gdb = os.path.join(work, "gdb.sock")
        machine = "virt" + (",virtualization=on" if case.get("hyp") else "") + (
            f",gic-version={case['gic']}" if case.get("gic") else "")
        user = ",userspace=on" if case.get("user") else ""
        self.cmd = ["qemu-system-arm", "-M", machine, "-cpu", case["cpu"], "-m", "1024",
                    "-nographic", "-monitor", "none", "-nic", "none",
                    "-chardev", f"file,id=semi,path={self.semihosting}",
                    "-semihosting-config", "enable=on,target=native,chardev=semi" + user + "".join(
                        f",arg={a}" for a in args),
                    "-serial", f"file:{self.serial}",
                    "-qmp", f"unix:{self.qmp},server=on,wait=off"]

    def add(self, *extra):
        self.cmd += list(extra)

    def run(self, timeout, session=None):
        """Runs QEMU to its end; with a session (a function of a GdbRemote),
        QEMU starts halted under the debugger, which runs the session.
        Returns (status, console, what the session returned)."""
        deadline = time.monotonic() + timeout
        cmd = self.cmd + (["-S", "-gdb", f"unix:{self.gdb},server=on,wait=off"] if session else [])
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            seen = session(GdbRemote(self.gdb, deadline)) if session else None
            out, _ = proc.communicate(timeout=max(deadline - time.monotonic(), 0.01))
            return proc.returncode, out.decode(errors="replace"), seen
        except subprocess.TimeoutExpired:
            return None, "", None
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()

    def output(self):
        try:
            with open(self.semihosting, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def qmp_program_counter(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    f = s.makefile("rw")
    f.readline()
    for cmd in ({"execute": "qmp_capabilities"},
                {"execute": "human-monitor-command", "arguments": {"command-line": "info registers"}}):
        f.write(json.dumps(cmd) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                break
    s.close()
    m = re.search(r"R15=([0-9a-f]{8})", reply.get("return", ""))
    if not m:
        raise Failure(f"no program counter in the monitor's answer: {reply}")
    return int(m.group(1), 16)


def check(cond, message):
    if not cond:
        raise Failure(message)


def expected_map_differences(case, syms, load, copy_offset, entry):
    """The entries of the flat map that differ from the window rule: the
    running code's section and the next one, where they lie outside the
    window."""
    where = load + (copy_offset if case["enable"] == "copy" else 0)
    pc = where + syms["build_flat_section_map"][0]
    table = (entry - 0x4000) & ~0x3fff
    window = table & ~0x3ffff
    s = pc >> 20
    diffs = []
    for i in (s, s + 1):
        if i > 4095:
            continue
        base = i << 20
        if not (base >= window and base - window < 0x10000000):
            diffs.append((i, base | 0x0e | 0x4 | 0xc00))
    return diffs


def check_clean_log(case, rep, syms, load, entry, kernel_size, copy_offset, clean_log_at):
    """The cache maintenance that the cleanlog image logged, in order: on the
    conventional road a move's clean of the copy with the room for its data
    and stack (from the old image, so before the jump into the copy; written
    back unless the caches come on only in the copy); on the re-entry road
    the clean of its own code and of the whole tree (written back unless the
    firmware's MMU was off); then the kernel's clean and the disable."""
    moved = case.get("moved")
    image = ("image", load, load + syms["code_end"][0])
    copy_start = load + copy_offset + (syms["overlap_check_stage"][0] & ~31)
    copy = ("copy", copy_start, load + copy_offset + syms["code_end"][0])
    want = []
    if case.get("uefi") is not None:
        tree = re.search(r"^dt=(\w+) size=(\w+)$", "\n".join(rep["lines"]), re.M)
        check(tree, "no tree in the report:\n" + "\n".join(rep["lines"]))
        tree_start, tree_size = int(tree.group(1), 16), int(tree.group(2), 16)
        want += clean_log.clean(load + syms["cpu_variant_dispatch"][0], load + sum(syms["uefi_boot_continue"]), "image")
        want += clean_log.clean(tree_start, tree_start + tree_size, "image", write_back=case["enable"] is None)
    elif moved:
        want += clean_log.clean(copy_start, load + syms["stack_top"][0] + copy_offset, "image",
                                write_back=case["enable"] == "image")
    runs_in = "copy" if moved else "image"
    want += clean_log.clean(entry, entry + kernel_size, runs_in)
    want += clean_log.disable(runs_in)
    problem = clean_log.check(rep["lines"], *clean_log_at, want, [copy, image] if moved else [image])
    check(problem is None, f"{problem}\n" + "\n".join(rep["lines"]))


def run_case(name, case, images, prestage, clean_log_at, work):
    img_path = os.path.join(images, case["image"] + ".img")
    image = bytearray(open(img_path, "rb").read())
    syms = symbols(img_path + ".elf")
    kernel_size = struct.unpack_from("<I", image, syms["unpacked_size_word"][0])[0]
    timeout = case.get("timeout", 10)
    uefi = case.get("uefi")

    if uefi is not None:
        load = UEFI_IMAGE_ADDRESS
        entry = UEFI_DESTINATION
        base = entry - KERNEL_TEXT_OFFSET
        r1, r2 = UEFI_MACHINE_NUMBER, QEMU_TREE
    else:
        load = QEMU_KERNEL_ADDRESS if case["load"] == "kernel" else case["load"]
        base = case.get("base", 0)
        entry = base + KERNEL_TEXT_OFFSET
        r1 = case.get("r1", 0xffffffff)
        r2 = {None: QEMU_TREE, "tree": TREE_ADDRESS, "atag": BOOT_DATA_ADDRESS}[case.get("r2")]

    # The moved copy: from overlap_check_stage (down to 32 bytes) to the end
    # of the code, at (kernel end + 0x900) rounded down to 256 bytes.
    src = syms["overlap_check_stage"][0] & ~31
    dest = (entry + kernel_size + 0x900) & ~0xff
    copy_offset = dest - (load + src)
    code_end = syms["code_end"][0]
    args = ["orvik-test-kernel"]
    if case.get("moved"):
        args.append(f"crc=0x{dest:x}:0x{code_end - src:x}")
    if case.get("clean_log"):
        args.append(clean_log.kernel_argument(*clean_log_at))

    if case.get("halt") == "magic":
        start = syms["payload_start"][0]
        image[start:start + 6] = b"\0" * 6
    elif case.get("halt") == "short":
        # image_address_table word 0 is payload_end: the decoder is handed
        # the stream without its last 64 bytes.
        table = syms["image_address_table"][0]
        end = struct.unpack_from("<I", image, table)[0]
        struct.pack_into("<I", image, table, end - 4 - 64)
    img_file = os.path.join(work, "image.img")
    open(img_file, "wb").write(image)

    q = Qemu(work, case, args)
    conventional = case.get("prestage")
    if uefi is not None or conventional is not None:
        pre = bytearray(open(prestage, "rb").read())
        if conventional is not None:
            way, target = PRESTAGE_CONVENTIONAL, load
        else:
            way = uefi
            target = load + syms["hyp_mode_prepare" if case.get("stub_protocol") else "uefi_boot_continue"][0]
        conventional = conventional or {}
        struct.pack_into("<16I", pre, 4, way, target, entry, PRESTAGE_TABLE, case.get("unmask", 0),
                         *(conventional.get(k, 0) for k in ("mode", "hdcr", "ich_hcr", "hcr", "hcptr", "hstr",
                                                            "hsctlr", "vpidr", "vmpidr", "sctlr_set")),
                         case.get("ttbcr", 0))
        pre_file = os.path.join(work, "prestage.bin")
        open(pre_file, "wb").write(pre)
        q.add("-kernel", pre_file, "-device", f"loader,file={img_file},addr=0x{load:x},force-raw=on")
    elif case["load"] == "kernel":
        q.add("-kernel", img_file)
        if "dtb" in case:
            dtb = os.path.join(work, "tree.dtb")
            subprocess.run(["dtc", "-q", "-O", "dtb", "-o", dtb, "-"], input=case["dtb"].encode(), check=True)
            q.add("-dtb", dtb)
    else:
        stub = entry_stub(load, r1=case.get("r1"), r2=None if case.get("r2") is None else r2,
                          user=case.get("user", False))
        stub_file = os.path.join(work, "stub.bin")
        open(stub_file, "wb").write(stub)
        q.add("-kernel", stub_file, "-device", f"loader,file={img_file},addr=0x{load:x},force-raw=on")
        if case.get("r2") == "tree":
            dtb = os.path.join(work, "tree.dtb")
            dts = UEFI_TREE if case.get("uefi_tables") else case["dts"]
            subprocess.run(["dtc", "-q", "-O", "dtb", "-o", dtb, "-"], input=dts.encode(), check=True)
            q.add("-device", f"loader,file={dtb},addr=0x{TREE_ADDRESS:x},force-raw=on")
        if case.get("uefi_tables"):
            for blob, at in zip(fake_uefi_blobs(), (FAKE_SYSTEM_TABLE, FAKE_MEMORY_MAP)):
                path = os.path.join(work, f"blob-{at:x}.bin")
                open(path, "wb").write(blob)
                q.add("-device", f"loader,file={path},addr=0x{at:x},force-raw=on")
        elif case.get("r2") == "atag":
            # An ATAG list (ATAG_CORE, ATAG_NONE): boot data, but no device tree.
            atags = os.path.join(work, "atags.bin")
            open(atags, "wb").write(arm_words(5, 0x54410001, 0, 0x1000, 0, 0, 0))
            q.add("-device", f"loader,file={atags},addr=0x{BOOT_DATA_ADDRESS:x},force-raw=on")

    if case.get("junk"):
        # Where fixup_stage runs (the moved copy when the image moves), the
        # zero-initialised data and the stack hold junk at the start.
        at = load + (copy_offset if case.get("moved") else 0) + syms["zi_start"][0]
        junk = os.path.join(work, "junk.bin")
        open(junk, "wb").write(b"\xa5" * (syms["stack_top"][0] - syms["zi_start"][0]))
        q.add("-device", f"loader,file={junk},addr=0x{at:x},force-raw=on")

    if case.get("halt"):
        halt = load + syms["halt_with_message"][0]
        halt_end = halt + syms["halt_with_message"][1]
        proc = subprocess.Popen(q.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            pcs = []
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and len(pcs) < 2:
                time.sleep(1.0)
                check(proc.poll() is None, f"QEMU ended (status {proc.returncode}): the kernel ran?\n{q.output()}")
                pc = qmp_program_counter(q.qmp)
                if halt <= pc < halt_end:
                    pcs.append(pc)
            check("orvik-test-kernel" not in q.output(), "the kernel was entered:\n" + q.output())
            check(len(pcs) == 2 and pcs[0] == pcs[1],
                  f"the processor is not looping in halt_with_message "
                  f"[0x{halt:x}, 0x{halt_end:x}): last pc 0x{pc:x}")
        finally:
            proc.kill()
            proc.communicate()
        return f"halted in halt_with_message at 0x{pcs[0]:x}"

    session = icc_hsre_stand_in(image, syms, load, *case["icc_hsre"]) if "icc_hsre" in case else None
    status, console, seen = q.run(timeout, session)
    text = q.output()
    if case.get("user"):
        start = load + syms["boot_main"][0]
        end = load + syms["overlap_check_stage"][0]
        regs = dict(re.findall(r"(R\d\d|PSR)=([0-9a-f]+)", console))
        pc = int(regs.get("R15", "0"), 16)
        check("Unsupported SemiHosting SWI 0x17" in console and regs.get("R00") == "00000017"
              and "usr32" in console and start <= pc < end,
              f"no semihosting request 0x17 from user mode in boot_main "
              f"[0x{start:x}, 0x{end:x}):\n{console}")
        check("orvik-test-kernel" not in text, "the kernel was entered")
        return f"request 0x17 from user mode at 0x{pc:x}"
    if status is None:
        raise Failure(f"time-out after {timeout} s; the kernel's report so far:\n{text}\nconsole:\n"
                      + open(q.serial, errors="replace").read()[-2000:])
    if case.get("stub_protocol"):
        answers = dict(re.findall(r"stub ([\w-]+)=0x(\w+)", text))
        want = {"bad-request": "0badca11", "jump-mode": "0000001a", "set-answer": "00000000",
                "new-vectors-mode": "0000001a", "jump-returned": "00000000"}
        check(status == 0 and answers == want, f"stub answers {answers}, expected {want}\n{text}{console}")
        return "stub requests answered"
    rep = parse_report(text)
    check(rep.get("result") == "pass" and status == 0,
          f"the kernel reports {rep.get('result')!r}, QEMU status {status}:\n{text}{console}")

    def word(key):
        return int(rep[key], 16)

    check(word("entry") == entry, f"kernel entered at {rep['entry']}, expected 0x{entry:08x}")
    check(word("r1") == r1, f"r1 = {rep['r1']}, expected 0x{r1:08x}")
    check(word("r2") == r2, f"r2 = {rep['r2']}, expected 0x{r2:08x}")
    hyp = case.get("hyp")
    check(rep["mode"] == ("hyp" if hyp else "svc"), f"kernel entered in mode {rep['mode']}")
    check(rep["mmu"] == "off" and rep["dcache"] == "off", f"MMU {rep['mmu']}, data cache {rep['dcache']}")
    if not hyp:
        # A conventional start masks IRQ and FIQ and leaves the asynchronous-
        # abort mask as it was; a UEFI start leaves all three as they were.
        masks = PSR_MASKS & ~case.get("unmask", 0)
        if uefi is None:
            masks = (masks & PSR_ABORT_MASK) | (PSR_MASKS & ~PSR_ABORT_MASK)
        check(word("cpsr") & PSR_MASKS == masks,
              f"CPSR {rep['cpsr']}: IRQ {rep['irq']}, FIQ {rep['fiq']}, abort {rep['abort']}, "
              f"expected masks 0x{masks:x}")
    if hyp and uefi != 3:
        # The stub's reset of the HYP configuration, as the kernel finds it.
        check(rep["hyp_hcr"] == 0 and rep["hyp_hcptr"] == 0 and rep["hyp_hstr"] == 0,
              f"HCR, HCPTR, HSTR not cleared: HCR 0x{rep['hyp_hcr']:08x}, HCPTR 0x{rep['hyp_hcptr']:08x}, "
              f"HSTR 0x{rep['hyp_hstr']:08x}")
        check(word("ctrl") == 0, f"HSCTLR = {rep['ctrl']}, expected 0")
        check(rep["hyp_hdcr"] & ~0x1f == 0, f"HDCR = 0x{rep['hyp_hdcr']:x}")
        preset = case.get("prestage") or {}
        if "hdcr" in preset:
            check(rep["hyp_hdcr"] == preset["hdcr"] & 0x1f,
                  f"HDCR = 0x{rep['hyp_hdcr']:x}, expected 0x{preset['hdcr'] & 0x1f:x} (of 0x{preset['hdcr']:x})")
        sre_sticks = case.get("icc_hsre", (None, True))[1]
        if "ich_hcr" in preset:
            # Cleared once ICC_HSRE's bit 0 reads back as 1, kept otherwise.
            want = 0 if sre_sticks else preset["ich_hcr"]
            got = rep.get("hyp_ich_hcr")
            check(got == want, f"ICH_HCR = {'not reported' if got is None else hex(got)}, expected 0x{want:x}")
        check(rep["hyp_vpidr"] == rep["hyp_midr"] and rep["hyp_vmpidr"] == rep["hyp_mpidr"],
              f"VPIDR 0x{rep['hyp_vpidr']:08x}, VMPIDR 0x{rep['hyp_vmpidr']:08x} do not show "
              f"MIDR 0x{rep['hyp_midr']:08x}, MPIDR 0x{rep['hyp_mpidr']:08x}")
        check(rep["hyp_sctlr"] & SCTLR_CLEARED_BY_STUB == 0,
              f"SCTLR 0x{rep['hyp_sctlr']:08x}: ITD, SED, WXN or UWXN left set")
        # The path ran in SVC mode, entered from HYP mode with IRQ, FIQ and
        # asynchronous aborts masked, until its hypervisor call into the
        # kernel's entry.
        check(rep["hyp_spsr"] & 0x1ff == PSR_SVC_ALL_MASKED,
              f"SPSR_hyp 0x{rep['hyp_spsr']:08x} at the kernel's entry: the path's state was not SVC "
              f"with A, I and F masked in ARM state (0x{PSR_SVC_ALL_MASKED:x})")
    if "icc_hsre" in case:
        first = case["icc_hsre"][0]
        check(seen == [first | ICC_HSRE_ENABLE],
              f"ICC_HSRE written {[hex(w) for w in seen]}, expected once 0x{first | ICC_HSRE_ENABLE:x} "
              f"(0x{first:x} read, OR 0x{ICC_HSRE_ENABLE:x})")
    if uefi == 3:
        check(word("ctrl") & 0x1000, "the HYP instruction cache was turned off")
        check(not word("ctrl") & (1 << 30), "HSCTLR.TE left set")
    if case["enable"] is not None:
        # The map went in with short descriptors through TTBR0 alone. (QEMU
        # keeps no other field of a short-descriptor TTBCR.)
        check(word("ttbcr") & TTBCR_CLEARED_BY_ENABLE == 0,
              f"TTBCR = {rep['ttbcr']}: EAE, PD0 or N left set by the enable (of 0x{case.get('ttbcr', 0):08x})")
    if r2 == QEMU_TREE or case.get("r2") == "tree":
        check(rep.get("dt") == f"0x{r2:08x}", f"no device tree reported at r2: {rep.get('dt')}")
    if case.get("r2") == "atag":
        check(rep.get("dt") == "none", "boot data that is no tree was reported as one")

    if case["enable"] is None:
        check(rep["map"] == "none", f"a flat map was written: {rep['lines']}")
    else:
        table = (entry - 0x4000) & ~0x3fff
        check(rep["map"] == "present" and word("base") == table and word("window") == table & ~0x3ffff
              and word("bits") == 0x0e, f"flat map: {[l for l in rep['lines'] if l.startswith('map')]}")
        want = expected_map_differences(case, syms, load, copy_offset, entry)
        check(sorted(rep["map_entries"]) == sorted(want) and int(rep["differing"]) == len(want),
              f"flat map entries differing from the window rule: {rep['map_entries']}, "
              f"expected {[(hex(i), hex(v)) for i, v in want]}")
    if case.get("uefi_tables"):
        want = [f"uefi-mmap count={len(FAKE_DESCRIPTORS)} desc-size=48 desc-ver=1"]
        want += [f"uefi-mmap type={t} phys=0x{p:08x} virt=0x00000000 pages=0x{n:08x} attr="
                 + (f"0x{a >> 32:08x}{a & 0xffffffff:08x}" if a >> 32 else f"0x{a:08x}")
                 for t, p, n, a in FAKE_DESCRIPTORS]
        want += [f"uefi-config-tables count={len(FAKE_TABLES)}"]
        want += ["uefi-config-table guid=0x%08x-%s at=0x%08x" % (struct.unpack_from("<I", g)[0], g[4:].hex(), at)
                 for g, at in FAKE_TABLES]
        got = [l for l in rep["lines"] if l.startswith("uefi-")]
        check(got == want, f"UEFI tables reported as {got}, expected {want}")
    if case.get("clean_log"):
        check_clean_log(case, rep, syms, load, entry, kernel_size, copy_offset, clean_log_at)
    if case.get("moved"):
        want = zlib.crc32(bytes(image[src:code_end]))
        check(rep["crc"].get(dest) == want,
              f"no moved copy at 0x{dest:x}: CRC {rep['crc']}, expected 0x{want:08x}")
    return f"kernel at 0x{entry:08x}, mode {rep['mode']}, map {rep['map']}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--images")
    p.add_argument("--prestage")
    p.add_argument("--clean-log", type=clean_log.parse_option,
                   help="ADDRESS:ENTRIES, where the cleanlog images log their cache maintenance")
    p.add_argument("--list", action="store_true")
    p.add_argument("case", nargs="?")
    a = p.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    if a.case not in CASES:
        print(f"unknown case {a.case!r}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="orvik-boot-") as work:
        try:
            started = time.monotonic()
            what = run_case(a.case, CASES[a.case], a.images, a.prestage, a.clean_log, work)
            print(f"{a.case}: ok ({what}; {time.monotonic() - started:.1f} s)")
            return 0
        except Failure as e:
            print(f"{a.case}: FAILED: {e}")
            return 1


if __name__ == "__main__":
    sys.exit(main())
