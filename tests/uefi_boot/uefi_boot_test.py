#!/usr/bin/env python3
"""UEFI boot tests: the image around the test kernel, started by the 32-bit
ARM UEFI firmware (AAVMF) as an EFI application with -kernel, under
qemu-system-arm. Each case of CASES is one run, bounded by a timeout; the
firmware's serial log must not show its shell or an exception, and the test
kernel's report (semihosting) must show a pass, the hand-off registers of a
UEFI start, the command line, the initial RAM disk and the configuration
tables that the case asks for.

  uefi_boot_test.py --image IMG CASE      run one case
  uefi_boot_test.py --list                the case names
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib

CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
TIMEOUT = 60



def guid_key(text):
    """A GUID in its usual text form as the test kernel prints it: the first
    word as 0x and 8 digits, a dash, then bytes 4 to 15 in memory order (the
    two 16-bit fields little-endian)."""
    a, b, c, d, e = text.split("-")
    swap = lambda h: h[2:4] + h[0:2]
    return "0x" + a + "-" + swap(b) + swap(c) + d + e


# Configuration tables the front-end installs.
MEMRESERVE = guid_key("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")
MODE_REGISTERS = guid_key("ef79e4aa-3c3d-4989-b902-07a943e550d2")
FRAMEBUFFER = guid_key("e03fc20a-85dc-406e-b90e-4ab502371d95")
RNG_SEED = guid_key("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")


# Pseudo-random bytes of an odd length: a disk cut short, shifted or read
# into the wrong place changes its CRC-32.
INITRD = random.Random(0x1d15c).randbytes(0x2345)

CASES = {
    # A plain start: the command line arrives, the firmware's tree is used.
    "plain": dict(append="console=ttyAMA0 orvik.test=plain", tables=[MEMRESERVE, MODE_REGISTERS]),
    # An initial RAM disk through Load File 2 reaches the kernel intact.
    "initrd": dict(append="orvik.test=initrd", initrd=True, tables=[MEMRESERVE]),
    # "noinitrd": the disk offered is not taken.
    "noinitrd": dict(append="noinitrd", initrd=True, no_initrd=True, tables=[MEMRESERVE]),
    # A linear frame buffer (ramfb) gives the frame-buffer table.
    "ramfb": dict(append="orvik.test=ramfb", devices=["ramfb"], tables=[MEMRESERVE, FRAMEBUFFER]),
    # A random-number generator gives the seed table.
    "rng": dict(append="orvik.test=rng", devices=["virtio-rng-pci"], tables=[MEMRESERVE, RNG_SEED]),
    # "quiet" boots too.
    "quiet": dict(append="quiet", tables=[MEMRESERVE]),
}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_case(name, image, work):
    case = CASES[name]
    semihosting = os.path.join(work, "semihosting.txt")
    serial = os.path.join(work, "serial.txt")
    cmd = ["timeout", str(TIMEOUT + 10), "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024",
           "-nographic", "-monitor", "none", "-nic", "none",
           "-drive", f"if=pflash,format=raw,readonly=on,file={CODE}",
           "-drive", f"if=pflash,format=raw,snapshot=on,file={VARS}",
           "-chardev", f"file,id=semi,path={semihosting}",
           # The test kernel reports the CRC-32 of the initial RAM disk that
           # its /chosen names.
           "-semihosting-config", "enable=on,target=native,chardev=semi,arg=orvik-test-kernel,arg=crc=initrd",
           "-serial", f"file:{serial}",
           "-kernel", image, "-append", case["append"]]
    if case.get("initrd"):
        path = os.path.join(work, "initrd.bin")
        with open(path, "wb") as f:
            f.write(INITRD)
        cmd += ["-initrd", path]
    for device in case.get("devices", []):
        cmd += ["-device", device]
    print(" ".join(cmd))
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TIMEOUT)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        status = None
    log = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    report = open(semihosting, errors="replace").read() if os.path.exists(semihosting) else ""
    shown = f"--- serial ---\n{log[-4000:]}\n--- kernel ---\n{report}"
    if "Shell" in log or "Exception" in log:
        fail("the firmware shows its shell or an exception\n" + shown)
    if status is None:
        fail("no end within the time limit\n" + shown)
    if "orvik-test-kernel" not in report:
        fail("the test kernel was not entered\n" + shown)
    if "result=pass" not in report or status != 0:
        fail(f"the test kernel's checks failed (status {status})\n" + shown)

    lines = report.splitlines()
    def line_with(prefix):
        return [l for l in lines if l.startswith(prefix)]

    # A UEFI start hands over r0 = 0, r1 = 0xffffffff, r2 = the tree.
    regs = line_with("r0=")
    if not regs or not re.match(r"r0=0x0{8} r1=0xf{8} r2=0x[0-9a-f]{8}", regs[0]):
        fail("hand-off registers are not those of a UEFI start\n" + shown)
    # The command line as bootargs.
    bootargs = [l for l in lines if l.startswith("chosen bootargs=")]
    if not bootargs or case["append"] not in bootargs[0]:
        fail("the command line did not reach /chosen\n" + shown)
    # The memory map and the system table through /chosen.
    if not line_with("uefi-mmap count="):
        fail("no UEFI memory map reported\n" + shown)
    tables = " ".join(line_with("uefi-config-table guid="))
    for table in case["tables"]:
        if ("guid=" + table) not in tables:
            fail(f"configuration table {table} missing\n" + shown)
    start = [l for l in lines if l.startswith("chosen orvik,initrd-start=")]
    end = [l for l in lines if l.startswith("chosen orvik,initrd-end=")]
    if case.get("initrd") and not case.get("no_initrd"):
        if not start or not end:
            fail("no initial RAM disk in /chosen\n" + shown)
        first = int(start[0].split("=")[1].split(",")[-1], 16)
        last = int(end[0].split("=")[1].split(",")[-1], 16)
        if last - first != len(INITRD):
            fail(f"initial RAM disk of {last - first} bytes, not {len(INITRD)}\n" + shown)
        crc = [l for l in lines if l.startswith("crc-initrd addr=")]
        want = f"crc-initrd addr=0x{first:08x} len=0x{len(INITRD):08x} crc=0x{zlib.crc32(INITRD):08x}"
        if not crc or crc[0] != want:
            fail(f"the initial RAM disk's bytes differ from the file: {crc}, expected {want}\n" + shown)
    elif start or end:
        fail("an initial RAM disk was handed over\n" + shown)
    elif "crc-initrd=none" not in lines:
        fail("the test kernel found an initial RAM disk\n" + shown)
    print(f"PASS: {name}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return
    if args.case not in CASES:
        fail(f"unknown case {args.case}")
    with tempfile.TemporaryDirectory() as work:
        run_case(args.case, args.image, work)


if __name__ == "__main__":
    main()
