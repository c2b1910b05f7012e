#!/usr/bin/env python3
"""UEFI boot tests: the image around the test kernel, started by the 32-bit
ARM UEFI firmware (AAVMF) as an EFI application with -kernel, under
qemu-system-arm. Each case of CASES is one run, bounded by a timeout; the
firmware's serial log must not show its shell or an exception, and the test
kernel's report (semihosting) must show a pass, the hand-off registers of a
UEFI start, the command line, the initial RAM disk and the configuration
tables that the case asks for.

  uefi_boot_test.py --image IMG --large-image IMG CASE   run one case
  uefi_boot_test.py --list                               the case names

The "dtb-file" case boots the image from a FAT drive instead: the firmware
passes no load options to a default boot file, so the case gives the
firmware a variable store of its own (a copy, made here) whose only boot
option, Boot0000, names the image's file on that drive and carries the
command line as its optional data.
"""
import argparse
import os
import random
import re
import shutil
import struct
import uuid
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

# The device tree of the "dtb=" file: a property in /chosen and a memory
# node that the firmware's tree (1 GiB at 0x40000000) does not have.
BOARD_DTS = """/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  compatible = "linux,dummy-virt";
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x3f000000>; };
  chosen { orvik,board-marker = "board-dtb"; };
};
"""
BOARD_MEMORY = "memory node=/memory@40000000 reg=0x00000000,0x40000000,0x00000000,0x3f000000"
# What only the firmware's tree (QEMU's) has.
FIRMWARE_TREE_MARK = "chosen stdout-path="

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
    # The image started from a FAT drive with "dtb=": the kernel's tree is
    # the file's from that drive, not the firmware's. (The firmware's
    # variable store as shipped reads as Secure Boot off.)
    "dtb-file": dict(append="dtb=\\board.dtb orvik.test=dtb", disk=True, tables=[MEMRESERVE]),
    # The kernel-sized test kernel (20 MiB of ARM code) in most of the 32 MiB
    # that the front-end keeps for the kernel.
    "large": dict(append="orvik.test=large", large=True, tables=[MEMRESERVE]),
}

LARGE_KERNEL_SIZE = 0x1400000


# The firmware's variable store (64 MiB of flash): a firmware volume of
# 0xc0000 bytes whose first 256 KiB hold the authenticated variable store,
# then the fault-tolerant-write areas, left erased for the firmware to set
# up. The layout is the one this firmware writes into an empty store.
VARS_SIZE = 0x4000000
VARS_VOLUME = 0xc0000
VARS_STORE = 0x40000
SYSTEM_NV_DATA_FV_GUID = "fff12b8d-7696-4c8b-a985-2747075b4f50"
AUTHENTICATED_VARIABLE_GUID = "aaf32c78-947b-439a-a180-2e144ec37792"
GLOBAL_VARIABLE_GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
NV_BS_RT = 7  # non-volatile, boot-service and runtime access


def utf16z(text):
    return (text + "\0").encode("utf-16le")


def firmware_volume_header():
    header = bytearray(struct.pack("<16s16sQ4sIHHHBB", bytes(16), uuid.UUID(SYSTEM_NV_DATA_FV_GUID).bytes_le,
                                   VARS_VOLUME, b"_FVH", 0xe36, 0x48, 0, 0, 0, 2))
    header += struct.pack("<IIII", 0x100, 0x40000, 0, 0)  # block map and its end
    checksum = sum(struct.unpack("<36H", header)) & 0xffff
    struct.pack_into("<H", header, 0x32, -checksum & 0xffff)
    return bytes(header)


def variable(name, vendor, data, attributes=NV_BS_RT, timestamp=bytes(16)):
    """One variable as the authenticated store keeps it: start mark 0x55aa,
    state 0x3f (added), attributes, monotonic count, time stamp, public-key
    index, name and data sizes, vendor GUID, then name and data, padded to
    4 bytes."""
    name = utf16z(name)
    record = struct.pack("<HBBIQ16sIII16s", 0x55aa, 0x3f, 0, attributes, 0, timestamp, 0, len(name), len(data),
                         uuid.UUID(vendor).bytes_le) + name + data
    return record + b"\xff" * (-len(record) % 4)


def boot_option_store(path, file_name, options, more_variables=b""):
    """A variable store whose only boot option starts \\file_name, found on
    whichever file system holds it, with options as its load options;
    more_variables (records made by variable()) go into the store first."""
    file_path = utf16z("\\" + file_name)
    device_path = struct.pack("<BBH", 4, 4, 4 + len(file_path)) + file_path + struct.pack("<BBH", 0x7f, 0xff, 4)
    load_option = struct.pack("<IH", 1, len(device_path)) + utf16z("Orvik") + device_path + options.encode("utf-16le")
    variables = more_variables + variable("BootOrder", GLOBAL_VARIABLE_GUID, struct.pack("<H", 0))
    variables += variable("Boot0000", GLOBAL_VARIABLE_GUID, load_option)
    store = struct.pack("<16sIBBHI", uuid.UUID(AUTHENTICATED_VARIABLE_GUID).bytes_le, VARS_STORE - 0x48, 0x5a, 0xfe,
                        0, 0) + variables
    data = firmware_volume_header() + store
    data += b"\xff" * (VARS_VOLUME - len(data))
    data += bytes(VARS_SIZE - len(data))
    with open(path, "wb") as f:
        f.write(data)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_case(name, image, work):
    case = CASES[name]
    boot = ["-kernel", image, "-append", case["append"]]
    variables = VARS
    if case.get("disk"):
        drive = os.path.join(work, "drive")
        os.mkdir(drive)
        shutil.copyfile(image, os.path.join(drive, "orvik.efi"))
        dts = os.path.join(work, "board.dts")
        with open(dts, "w") as f:
            f.write(BOARD_DTS)
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(drive, "board.dtb"), dts],
                       check=True)
        variables = os.path.join(work, "vars.fd")
        boot_option_store(variables, "orvik.efi", case["append"])
        boot = ["-boot", "menu=on,splash-time=0", "-drive", f"if=virtio,format=raw,file=fat:rw:{drive}"]
    semihosting = os.path.join(work, "semihosting.txt")
    serial = os.path.join(work, "serial.txt")
    cmd = ["timeout", str(TIMEOUT + 10), "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024",
           "-nographic", "-monitor", "none", "-nic", "none",
           "-drive", f"if=pflash,format=raw,readonly=on,file={CODE}",
           "-drive", f"if=pflash,format=raw,snapshot=on,file={variables}",
           "-chardev", f"file,id=semi,path={semihosting}",
           # The test kernel reports the CRC-32 of the initial RAM disk that
           # its /chosen names.
           "-semihosting-config", "enable=on,target=native,chardev=semi,arg=orvik-test-kernel,arg=crc=initrd",
           "-serial", f"file:{serial}"] + boot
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
    # The tree: the "dtb=" file's, else the firmware's.
    if case.get("disk"):
        if "Using DTB from command line" not in log:
            fail("the front-end did not take the \"dtb=\" file\n" + shown)
        if 'chosen orvik,board-marker="board-dtb"' not in lines or BOARD_MEMORY not in lines:
            fail("the kernel's tree is not the file's\n" + shown)
        if any(l.startswith(FIRMWARE_TREE_MARK) for l in lines):
            fail("the kernel's tree carries the firmware's /chosen\n" + shown)
    elif not any(l.startswith(FIRMWARE_TREE_MARK) for l in lines):
        fail("the kernel's tree is not the firmware's\n" + shown)
    if case.get("large") and not any(l.startswith(f"size=0x{LARGE_KERNEL_SIZE:08x} ") for l in lines):
        fail("the kernel that ran is not the kernel-sized one\n" + shown)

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


def run_from_command_line(cases, run, image_options):
    """The command line of a boot-test script: with --list the names of
    cases; else one case, run as run(name, options, work) in a temporary
    directory, with the values of image_options in options."""
    parser = argparse.ArgumentParser()
    for option in image_options:
        parser.add_argument(option)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(cases))
        return
    if args.case not in cases:
        fail(f"unknown case {args.case}")
    with tempfile.TemporaryDirectory() as work:
        run(args.case, args, work)


def main():
    run_from_command_line(CASES, lambda name, args, work: run_case(
        name, args.large_image if CASES[name].get("large") else args.image, work), ["--image", "--large-image"])


if __name__ == "__main__":
    main()
