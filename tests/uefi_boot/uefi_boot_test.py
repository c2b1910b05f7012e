#!/usr/bin/env python3
"""UEFI boot tests: the image around a test kernel, started by the 32-bit ARM
UEFI firmware (AAVMF) as an EFI application with -kernel, under
qemu-system-arm. Each case of CASES is one run (the PCI case makes three),
bounded by a time-out; the firmware's serial log must not show its shell or
an exception, and the test kernel's report (semihosting) must show a pass.

What every case checks:
- the front-end's console output, exactly, from its first message to
  "Exiting boot services...";
- the hand-off registers of a UEFI start, the command line in /chosen, the
  configuration tables the case names (and no frame-buffer table without a
  linear frame buffer);
- the processor-state record against what the kernel sees: the mode and MMU
  state at entry as the first message says, the mode and masks at exit as
  the kernel's CPSR has them, the control register at exit as the kernel's
  with only the MMU and data-cache bits cleared by the start-up path;
- the runtime virtual map in the final memory map: with "efi=novamap"
  every runtime descriptor's virtual address is its physical one, otherwise
  they are packed upward from 0x20000000 in map order (recomputed here from
  the physical map that the kernel reports);
- where the start-up path ran: in the image as the firmware loaded it, with
  the arena's pages after it held as loader data, or (when the firmware
  already holds the pages after the image, as it does after a large image
  with ramfb: its frame buffer) in a copy in loader code of its own that
  also holds the arena; the kernel finds every copy of the image in loader
  memory and tells from image_address_table whether it ran there.
Cases add the initial RAM disk's bytes, the frame-buffer record against the
mode asked for, the mode listing and its key wait, PCI bus mastering, and
the cache maintenance on the way into the copy and through it.

  uefi_boot_test.py --image IMG --medium-image IMG --large-image IMG
                    --cleanlog-image IMG --clean-log ADDRESS:ENTRIES
                    --oversized-image IMG CASE
  uefi_boot_test.py --list                               the case names

The kernels: small (the test kernel's code alone), medium (4 MiB) and large
(20 MiB), both filled with real ARM code; cleanlog is the large kernel in
the test build of the image that logs its cache maintenance at ADDRESS, with
room for ENTRIES entries (tests/boot/clean_log.py); oversized is one word
larger than the room that the UEFI road keeps for a kernel (zeros after the
code), which the front-end refuses: that case checks its message, the
firmware's report of EFI_LOAD_ERROR for the boot option and its shell after
it, and that no kernel ran.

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
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import clean_log  # noqa: E402  (the boot tests' reader of the log)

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

KERNEL_SIZES = {"small": None, "medium": 0x400000, "large": 0x1400000, "cleanlog": 0x1400000}
LARGE_KERNEL_SIZE = KERNEL_SIZES["large"]
# The room that the UEFI road keeps for the unpacked kernel (from the
# destination to the end of the 32 MiB kept from 0x3000 past its base), and
# the oversized kernel: one word more.
UEFI_KERNEL_ROOM = 32 * 1024 * 1024 - 0x5000
OVERSIZED_KERNEL_SIZE = UEFI_KERNEL_ROOM + 4

# What the firmware offers with ramfb, as its own mode listing shows: three
# modes of PixelBlueGreenRedReserved8BitPerColor, 800x600 current, and one
# pixel of 4 bytes per pixel of a line.
RAMFB_MODES = [(640, 480), (800, 600), (1024, 768)]
RAMFB_CURRENT = 1
RAMFB_LISTING = ("Available graphics modes are 0-2\r\n"
                 "  * = current mode\r\n"
                 "  - = unusable mode\r\n"
                 "Mode   0   : Resolution 640x480-bgr\r\n"
                 "Mode   1 * : Resolution 800x600-bgr\r\n"
                 "Mode   2   : Resolution 1024x768-bgr\r\n"
                 "\r\n")
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)\r\n"
RAMFB_LISTING += KEY_PROMPT
KEY_WAIT_SECONDS = 10

# The PCI devices of the PCI case: a PCIe root port (a PCI-to-PCI bridge on
# bus 0) with a virtio RNG behind it on bus 1, and a virtio GPU (a display
# controller) on bus 0.
PCI_DEVICES = ["pcie-root-port,id=rp,bus=pcie.0,chassis=1", "virtio-rng-pci,bus=rp", "virtio-gpu-pci"]
PCI_CLASS_BRIDGE = 0x0604
PCI_CLASS_DISPLAY = 0x03
PCI_BUS_MASTER = 0x4

# The cases. Keys:
#   append    the command line (-append)
#   kernel    small, medium or large
#   cpu, mem  processor and RAM (default cortex-a15, 1024 MiB)
#   devices   -device arguments
#   tables    configuration tables that must be installed
#   initrd    an initial RAM disk is offered (-initrd); no_initrd: "noinitrd"
#   display   the mode (width, height) the frame-buffer record must describe
#   console   what the front-end prints between "Booting Orvik Kernel..." and
#             the device-tree message (the display's messages)
#   seed_warnings  the random seed's warnings, printed after the initial RAM
#             disk's message (texts without the prefix and line end)
#   quiet     only the first message is printed
#   copy      the start-up path must run from a copy of the image
#   disk      the image starts from a FAT drive with a "dtb=" file
#   pci       the PCI bus-master case
#   refused   the front-end refuses the image and returns to the firmware
CASES = {
    # A plain start: the command line arrives, the firmware's tree is used.
    "plain": dict(append="console=ttyAMA0 orvik.test=plain", kernel="large", tables=[MEMRESERVE, MODE_REGISTERS]),
    # The test kernel's code alone.
    "small": dict(append="orvik.test=small", kernel="small"),
    # An initial RAM disk through Load File 2 reaches the kernel intact.
    "initrd": dict(append="orvik.test=initrd", initrd=True),
    # "noinitrd": the disk offered is not taken.
    "noinitrd": dict(append="noinitrd", initrd=True, no_initrd=True),
    # A random-number generator gives the seed table.
    "rng": dict(append="orvik.test=rng", devices=["virtio-rng-pci"], tables=[MEMRESERVE, RNG_SEED]),
    # "quiet" leaves only the processor-mode message, printed before the
    # option words are read.
    "quiet": dict(append="quiet", quiet=True),
    # The image started from a FAT drive with "dtb=": the kernel's tree is
    # the file's from that drive, not the firmware's. (The firmware's
    # variable store as shipped reads as Secure Boot off.)
    "dtb-file": dict(append="dtb=\\board.dtb orvik.test=dtb", disk=True),
    # Runtime regions keep their physical addresses.
    "novamap": dict(append="efi=novamap"),
    # Another processor, and more RAM.
    "cortex-a7": dict(append="orvik.test=a7", cpu="cortex-a7"),
    "ram-2g": dict(append="orvik.test=2g", mem=2048),
    # A linear frame buffer (ramfb): the frame-buffer table describes the
    # current mode. The firmware holds the pages after a large image: the
    # start-up path runs from a copy.
    "ramfb": dict(append="orvik.test=ramfb", kernel="large", devices=["ramfb"], display=(800, 600), copy=True),
    "ramfb-initrd": dict(append="orvik.test=ramfb-initrd", devices=["ramfb"], display=(800, 600), copy=True,
                         initrd=True),
    # Display requests: a resolution, a mode number, the listing (its key
    # wait ends by the time-out: no key comes), and requests the firmware
    # cannot meet, each with its message and the current mode kept.
    "video-resolution": dict(append="video=efifb:1024x768", kernel="large", devices=["ramfb"],
                             display=(1024, 768), copy=True),
    "video-mode": dict(append="video=efifb:mode=0", devices=["ramfb"], display=(640, 480), copy=True),
    "video-list": dict(append="video=efifb:list", devices=["ramfb"], display=(800, 600), copy=True,
                       console=RAMFB_LISTING, key_wait=True),
    "video-unknown-resolution": dict(append="video=efifb:1280x1024", devices=["ramfb"], display=(800, 600),
                                     copy=True, console="EFI stub: ERROR: Couldn't find requested mode\r\n"),
    "video-unknown-mode": dict(append="video=efifb:mode=3", devices=["ramfb"], display=(800, 600), copy=True,
                               console="EFI stub: ERROR: Requested mode is invalid\r\n"),
    # PCI bus mastering: with "efi=disable_early_pci_dma" the bridge's Bus
    # Master Enable is clear at kernel entry, the display on bus 0 is as
    # without the option; without it (or with "no_disable_early_pci_dma"
    # after it) nothing is changed.
    "pci-dma": dict(append="efi=disable_early_pci_dma", devices=PCI_DEVICES, pci=True,
                    tables=[MEMRESERVE, RNG_SEED]),
    # The test build of the image that logs its cache maintenance: first the
    # whole copy (SizeOfImage bytes) written back and the instruction cache
    # invalidated, by the loaded image; then, in the copy, the re-entry's
    # two cleans, the kernel's and the disable.
    "ramfb-cleans": dict(append="orvik.test=cleans", kernel="cleanlog", devices=["ramfb"], display=(800, 600),
                         copy=True, clean_log=True),
    # A kernel larger than the room kept for it: the front-end says so and
    # returns EFI_LOAD_ERROR before it takes any memory; the firmware reports
    # the boot option's failure and goes on to its shell. Started from the
    # FAT drive: with -kernel this firmware's shell faults while it maps
    # QEMU's kernel-loader file system, after any image that returns (an
    # image it cannot load at all, too).
    "oversized": dict(append="console=ttyAMA0 orvik.test=oversized", kernel="oversized", disk=True, refused=True),
}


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


class Failure(Exception):
    pass


class StalledInKeyWait(Failure):
    """The run ended in its time limit with the key prompt as the serial
    log's last line: the processor idled in the firmware's wait for a key or
    for the timer and never woke."""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def stub_lines(*texts):
    return "".join(f"EFI stub: {t}\r\n" for t in texts)


# The mode in which the firmware starts the image, as its first message names
# it, and the mode number: SVC under AAVMF; a case's "entry_mode" names
# another (U-Boot's UEFI started in HYP mode). The MMU is on under both.
ENTRY_MODES = {"SVC": 0x13, "HYP": 0x1a}


def entry_message(case):
    return f"Entering in {case.get('entry_mode', 'SVC')} mode with MMU enabled"


def expected_console(case):
    """The front-end's whole output, from its first message to its last."""
    if case.get("quiet"):
        return stub_lines(entry_message(case))
    tree = "Using DTB from command line" if case.get("disk") else "Using DTB from configuration table"
    initrd = ["Loaded initrd from ORVIK_EFI_INITRD_MEDIA_GUID device path"] if case.get("initrd") and not \
        case.get("no_initrd") else []
    return (stub_lines(entry_message(case), "Booting Orvik Kernel...") + case.get("console", "") +
            stub_lines(tree, *initrd, *case.get("seed_warnings", []), "Exiting boot services..."))


def front_end_output(log):
    """The serial log from the front-end's first message to the end of its
    last one (the firmware clears the screen before, QEMU may add text after)."""
    first = log.find("EFI stub: ")
    if first < 0:
        return ""
    last = log.rfind("EFI stub: ")
    end = log.find("\r\n", last)
    return log[first:] if end < 0 else log[first:end + 2]


def size_of_image(path):
    with open(path, "rb") as f:
        data = f.read(0x200)
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    return struct.unpack_from("<I", data, pe + 24 + 56)[0]


def run_until(cmd, serial, semihosting, stop_at, limit=TIMEOUT):
    """Runs QEMU until the serial log shows stop_at, QEMU exits or `limit`
    seconds have passed; returns (serial log with its line ends as "\\n",
    kernel report, QEMU's exit status or None when it was stopped)."""
    read = lambda path: open(path, errors="replace").read() if os.path.exists(path) else ""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + limit
    while proc.poll() is None and stop_at not in read(serial) and time.monotonic() < deadline:
        time.sleep(0.2)
    status = proc.poll()
    if status is None:
        proc.kill()
        proc.wait()
    return read(serial), read(semihosting), status


def boot(case, image, work, append, devices, tag="", kernel_args=(), stop_at=None):
    """One run under the firmware; returns (serial log, kernel report lines,
    seconds). With stop_at (a text the firmware prints once it has control
    again, for an image that is to return to it) the run ends there and its
    log is returned unjudged."""
    semihosting = os.path.join(work, f"semihosting{tag}.txt")
    serial = os.path.join(work, f"serial{tag}.txt")
    boot_args = ["-kernel", image, "-append", append]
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
        boot_option_store(variables, "orvik.efi", append)
        boot_args = ["-boot", "menu=on,splash-time=0", "-drive", f"if=virtio,format=raw,file=fat:rw:{drive}"]
    # timeout ends QEMU itself (a time limit in subprocess.run alone would
    # end only the timeout process and leave QEMU running).
    cmd = ["timeout", "-k", "5", str(TIMEOUT), "qemu-system-arm", "-M", "virt", "-cpu", case.get("cpu", "cortex-a15"),
           "-m", str(case.get("mem", 1024)), "-nographic", "-monitor", "none", "-nic", "none",
           "-drive", f"if=pflash,format=raw,readonly=on,file={CODE}",
           "-drive", f"if=pflash,format=raw,snapshot=on,file={variables}",
           "-chardev", f"file,id=semi,path={semihosting}",
           # The test kernel reports the CRC-32 of the initial RAM disk that
           # its /chosen names.
           "-semihosting-config", ",".join(["enable=on,target=native,chardev=semi,arg=orvik-test-kernel,arg=crc=initrd"] +
                                           [f"arg={a}" for a in kernel_args]),
           "-serial", f"file:{serial}"] + boot_args
    if case.get("initrd"):
        path = os.path.join(work, "initrd.bin")
        with open(path, "wb") as f:
            f.write(INITRD)
        cmd += ["-initrd", path]
    for device in devices:
        cmd += ["-device", device]
    print(" ".join(cmd))
    started = time.monotonic()
    if stop_at is not None:
        log, report, _ = run_until(cmd, serial, semihosting, stop_at)
        return log, report.splitlines(), time.monotonic() - started
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TIMEOUT + 15)
        status = None if proc.returncode in (124, 137) else proc.returncode
    except subprocess.TimeoutExpired:
        status = None
    seconds = time.monotonic() - started
    log = open(serial, errors="replace", newline="").read() if os.path.exists(serial) else ""
    report = open(semihosting, errors="replace").read() if os.path.exists(semihosting) else ""
    shown = f"--- serial ---\n{log[-4000:]}\n--- kernel ---\n{report}"
    if "Shell" in log or "Exception" in log:
        raise Failure("the firmware shows its shell or an exception\n" + shown)
    if status is None:
        if log.rstrip("\r\n").endswith(KEY_PROMPT.rstrip("\r\n")):
            raise StalledInKeyWait("no end within the time limit, idle in the key wait\n" + shown)
        raise Failure("no end within the time limit\n" + shown)
    if "orvik-test-kernel" not in report:
        raise Failure("the test kernel was not entered\n" + shown)
    if "result=pass" not in report or status != 0:
        raise Failure(f"the test kernel's checks failed (status {status})\n" + shown)
    return log, report.splitlines(), seconds


def fields(line):
    """key=value words of a report line, values as text."""
    return dict(w.split("=", 1) for w in line.split() if "=" in w)


def memory_map(lines):
    out = []
    for l in lines:
        if l.startswith("uefi-mmap type="):
            f = fields(l)
            out.append(dict(type=int(f["type"]), phys=int(f["phys"], 16), virt=int(f["virt"], 16),
                            pages=int(f["pages"], 16), attr=int(f["attr"], 16)))
    return out


RUNTIME = 1 << 63
RUNTIME_VA_ORIGIN = 0x20000000


def packed_virtual_addresses(descriptors):
    """The virtual addresses the front-end gives the runtime regions: in map
    order from 0x20000000, each keeping its offset within 64 KiB, a region of
    2 MiB or more that starts on a 2 MiB boundary aligned to 2 MiB, every
    other to 64 KiB."""
    base, out = RUNTIME_VA_ORIGIN, []
    for d in descriptors:
        if not d["attr"] & RUNTIME:
            continue
        offset = d["phys"] % 0x10000
        length = d["pages"] * 4096 + offset
        align = 0x200000 if length >= 0x200000 and d["phys"] % 0x200000 == 0 else 0x10000
        va = -(-base // align) * align
        out.append(va + offset)
        base = va + length
    return out


def check_common(name, case, image, log, lines):
    shown = "--- serial ---\n" + log[-3000:] + "\n--- kernel ---\n" + "\n".join(lines)

    def line_with(prefix):
        return [l for l in lines if l.startswith(prefix)]

    # The front-end's output, exactly.
    want = expected_console(case)
    got = front_end_output(log)
    if got != want:
        raise Failure(f"front-end output differs:\n{got!r}\nexpected:\n{want!r}\n" + shown)
    # A UEFI start hands over r0 = 0, r1 = 0xffffffff, r2 = the tree.
    regs = line_with("r0=")
    if not regs or not re.match(r"r0=0x0{8} r1=0xf{8} r2=0x[0-9a-f]{8}", regs[0]):
        raise Failure("hand-off registers are not those of a UEFI start\n" + shown)
    bootargs = line_with("chosen bootargs=")
    if not bootargs or not bootargs[0].startswith(f'chosen bootargs="{case["append"]}'):
        raise Failure("the command line did not reach /chosen\n" + shown)
    descriptors = memory_map(lines)
    if not descriptors:
        raise Failure("no UEFI memory map reported\n" + shown)
    tables = " ".join(line_with("uefi-config-table guid="))
    for table in case.get("tables", [MEMRESERVE]) + [MODE_REGISTERS]:
        if ("guid=" + table) not in tables:
            raise Failure(f"configuration table {table} missing\n" + shown)
    if not case.get("display") and ("guid=" + FRAMEBUFFER) in tables:
        raise Failure("a frame-buffer table without a linear frame buffer\n" + shown)

    # The processor-state record against the kernel's own view.
    mode = line_with("mode-registers ")
    cpsr = int(fields(line_with("cpsr=")[0])["cpsr"], 16)
    ctrl = int(fields(line_with("ctrl=")[0])["ctrl"], 16)
    if len(mode) != 1:
        raise Failure("no processor-state record\n" + shown)
    record = {k: int(v, 16) for k, v in fields(mode[0]).items()}
    # At entry: the case's mode with the MMU on, as the first message says.
    entry_mode = case.get("entry_mode", "SVC")
    if record["psr-entry"] & 0x1f != ENTRY_MODES[entry_mode] or not record["sctlr-entry"] & 1:
        raise Failure(f"the entry half does not show {entry_mode} mode with the MMU on\n" + shown)
    # At exit: the mode, the Thumb bit and the A, I, F masks that the kernel
    # is entered with; the control register that the start-up path found,
    # of which it clears only the MMU and data-cache enables.
    if record["psr-exit"] & 0x1ff != cpsr & 0x1ff:
        raise Failure(f"psr-exit {record['psr-exit']:#x} against the kernel's CPSR {cpsr:#x}\n" + shown)
    if record["sctlr-exit"] & ~0x5 != ctrl:
        raise Failure(f"sctlr-exit {record['sctlr-exit']:#x} against the kernel's SCTLR {ctrl:#x}\n" + shown)

    # The runtime virtual map of the final memory map.
    runtime = [d for d in descriptors if d["attr"] & RUNTIME]
    if not runtime:
        raise Failure("no runtime descriptors in the final memory map\n" + shown)
    virtual = [d["virt"] for d in runtime]
    want_virtual = [d["phys"] for d in runtime] if "novamap" in case["append"] else packed_virtual_addresses(descriptors)
    if virtual != want_virtual:
        raise Failure(f"runtime virtual addresses {[hex(v) for v in virtual]}, expected "
                      f"{[hex(v) for v in want_virtual]}\n" + shown)

    # Where the start-up path ran, and what the front-end held for it.
    span = size_of_image(image)
    reach = span + 0x10000  # the arena ends at most 64 KiB past SizeOfImage
    images = [fields(l) for l in line_with("image at=")]
    ran = [i for i in images if i["ran"] == "yes"]
    idle = [i for i in images if i["ran"] == "no"]
    if len(ran) != 1 or len(images) != len(ran) + len(idle) or len(idle) != (1 if case.get("copy") else 0):
        raise Failure(f"the image as loaded and the one that ran are not told apart: {images}\n" + shown)
    ran = ran[0]
    loaded = idle[0] if idle else ran
    if loaded["type"] != "1":
        raise Failure(f"the image as loaded is not in loader code: {loaded}\n" + shown)

    def holds(start, end, type_):
        return any(d["type"] == type_ and d["phys"] <= start and end <= d["phys"] + d["pages"] * 4096
                   for d in descriptors)

    at = int(ran["at"], 16)
    if case.get("copy"):
        # The copy runs with the firmware's translation still live: its
        # pages, the arena's too, are loader code, which no no-execute policy
        # for data covers.
        if ran["type"] != "1":
            raise Failure("the start-up path did not run from a copy in loader code\n" + shown)
        if not holds(at, at + reach, 1):
            raise Failure("the copy's loader code does not hold the image and its arena\n" + shown)
        origin = int(loaded["at"], 16)
        after = -(-(origin + span) // 4096) * 4096
        if holds(after, after + 4096, 2) or holds(after, after + 4096, 7):
            raise Failure("the pages after the loaded image were free, yet a copy was made\n" + shown)
    else:
        if ran["at"] != loaded["at"]:
            raise Failure("the start-up path did not run in the image as loaded\n" + shown)
        after = -(-(at + span) // 4096) * 4096
        if not holds(after, at + reach, 2):
            raise Failure("the arena's pages after the image are not held as loader data\n" + shown)
    return descriptors, tables


def check_display(case, lines, descriptors, shown):
    fb = [fields(l) for l in lines if l.startswith("framebuffer ")]
    if len(fb) != 2:
        raise Failure("no frame-buffer record\n" + shown)
    f = {**fb[0], **fb[1]}
    width, height = case["display"]
    line = width * 4
    want = dict(kind="0x00000070", width=str(width), height=str(height), bpp="32", bytes=f"0x{line * height:08x}",
                line=str(line), red="8/16", green="8/8", blue="8/0", pad="8/24", one="1", flags="0x00000001",
                **{"base-high": "0x00000000", "reserved": "zero"})
    for key, value in want.items():
        if f.get(key) != value:
            raise Failure(f"frame-buffer {key}={f.get(key)}, expected {value}\n" + shown)
    # The frame buffer is memory the firmware reserved for the display.
    base = int(f["base"], 16)
    if not any(d["type"] == 0 and d["phys"] <= base and base + line * height <= d["phys"] + d["pages"] * 4096
               for d in descriptors):
        raise Failure(f"the frame buffer at {base:#x} is not in reserved memory\n" + shown)


def check_initrd(case, lines, shown):
    start = [l for l in lines if l.startswith("chosen orvik,initrd-start=")]
    end = [l for l in lines if l.startswith("chosen orvik,initrd-end=")]
    if case.get("initrd") and not case.get("no_initrd"):
        if not start or not end:
            raise Failure("no initial RAM disk in /chosen\n" + shown)
        first = int(start[0].split("=")[1].split(",")[-1], 16)
        last = int(end[0].split("=")[1].split(",")[-1], 16)
        if last - first != len(INITRD):
            raise Failure(f"initial RAM disk of {last - first} bytes, not {len(INITRD)}\n" + shown)
        crc = [l for l in lines if l.startswith("crc-initrd addr=")]
        want = f"crc-initrd addr=0x{first:08x} len=0x{len(INITRD):08x} crc=0x{zlib.crc32(INITRD):08x}"
        if not crc or crc[0] != want:
            raise Failure(f"the initial RAM disk's bytes differ from the file: {crc}, expected {want}\n" + shown)
    elif start or end:
        raise Failure("an initial RAM disk was handed over\n" + shown)
    elif "crc-initrd=none" not in lines:
        raise Failure("the test kernel found an initial RAM disk\n" + shown)


def pci_functions(lines):
    """(bus, dev, fn) -> (class, command) of the kernel's PCI report."""
    out = {}
    for l in lines:
        if l.startswith("pci bus="):
            f = fields(l)
            out[(int(f["bus"]), int(f["dev"]), int(f["fn"]))] = (int(f["class"], 16), int(f["command"], 16))
    return out


def check_pci(name, case, image, work):
    """Three boots: without the option (the reference: what the firmware
    leaves), with it, and with "no_disable_early_pci_dma" after it."""
    runs = {}
    for tag, append in (("reference", "orvik.test=pci"), ("disabled", case["append"]),
                        ("cancelled", case["append"] + ",no_disable_early_pci_dma")):
        variant = dict(case, append=append)
        log, lines, _ = boot(variant, image, work, append, case["devices"], tag="-" + tag)
        shown = f"--- {tag} ---\n" + "\n".join(lines)
        check_common(name, variant, image, log, lines)
        runs[tag] = (pci_functions(lines), shown)
    reference, shown_ref = runs["reference"]
    bridges = [k for k, (cls, _) in reference.items() if cls == PCI_CLASS_BRIDGE]
    displays = [k for k, (cls, _) in reference.items() if k[0] == 0 and cls >> 8 == PCI_CLASS_DISPLAY]
    behind = [k for k in reference if k[0] != 0]
    if not bridges or not displays or not behind:
        raise Failure(f"the machine lacks a bridge, a display on bus 0 or a device behind the bridge\n" + shown_ref)
    if not all(reference[k][1] & PCI_BUS_MASTER for k in bridges + behind):
        raise Failure("the firmware left a bridge or the device behind it without bus mastering\n" + shown_ref)
    disabled, shown = runs["disabled"]
    for k in bridges:
        if disabled[k][1] != reference[k][1] & ~PCI_BUS_MASTER:
            raise Failure(f"bridge {k}: command {disabled[k][1]:#x}, expected "
                          f"{reference[k][1] & ~PCI_BUS_MASTER:#x}\n" + shown)
    for k in displays:
        if disabled[k] != reference[k]:
            raise Failure(f"the display on bus 0 {k} changed: {disabled[k]} against {reference[k]}\n" + shown)
    cancelled, shown = runs["cancelled"]
    if cancelled != reference:
        raise Failure("with no_disable_early_pci_dma after it, PCI configuration differs from the reference\n" +
                      shown)


def symbols(elf):
    """name -> (address, size) of the image's ELF."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for parts in (line.split() for line in out.splitlines()):
        if len(parts) >= 3:
            syms[parts[-1]] = (int(parts[0], 16), int(parts[1], 16) if len(parts) == 4 else 0)
    return syms


def check_clean_log(image, lines, clean_log_at, shown):
    """The cache maintenance on the way into the copy, in order: the loaded
    image cleans the whole copy, SizeOfImage bytes, to memory and
    invalidates the instruction cache before it jumps into it; the copy
    then cleans its re-entry code and the whole tree (the firmware's caches
    are on), the kernel, and turns the caches off."""
    tree = [fields(l) for l in lines if l.startswith("dt=")]
    entry = [fields(l) for l in lines if l.startswith("entry=")]
    images = [fields(l) for l in lines if l.startswith("image at=")]
    ran = [int(i["at"], 16) for i in images if i["ran"] == "yes"]
    loaded = [int(i["at"], 16) for i in images if i["ran"] == "no"]
    if not tree or not entry or len(ran) != 1 or len(loaded) != 1:
        raise Failure("no tree, entry, copy or loaded image in the report\n" + shown)
    syms = symbols(image + ".elf")
    span = size_of_image(image)
    copy, origin = ran[0], loaded[0]
    tree_start, tree_size = int(tree[0]["dt"], 16), int(tree[0]["size"], 16)
    kernel = int(entry[0]["entry"], 16)
    want = clean_log.clean(copy, copy + span, "loaded image")
    want += clean_log.clean(copy + syms["cpu_variant_dispatch"][0], copy + sum(syms["uefi_boot_continue"]), "copy")
    want += clean_log.clean(tree_start, tree_start + tree_size, "copy")
    want += clean_log.clean(kernel, kernel + KERNEL_SIZES["cleanlog"], "copy")
    want += clean_log.disable("copy")
    problem = clean_log.check(lines, *clean_log_at, want,
                              [("copy", copy, copy + span), ("loaded image", origin, origin + span)])
    if problem:
        raise Failure(problem + "\n" + shown)


# What the firmware prints once it has control again after the image, and
# when it reaches its shell.
BOOT_OPTION_FAILED = 'BdsDxe: failed to start Boot0000 "Orvik" from \\orvik.efi: Load Error'
SHELL_PROMPT = "Shell> "


def check_refused_kernel(case, image, work):
    """The image refuses its kernel: the front-end's message and nothing
    else of it, EFI_LOAD_ERROR back to the firmware (which names it for the
    boot option), the firmware's shell after it without a fault, and no
    kernel entered."""
    log, lines, _ = boot(case, image, work, case["append"], case.get("devices", []), stop_at=SHELL_PROMPT)
    text = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", log)
    shown = f"--- serial ---\n{text[-4000:]}\n--- kernel ---\n" + "\n".join(lines)
    want = (f"EFI stub: ERROR: Kernel of {OVERSIZED_KERNEL_SIZE} bytes does not fit the {UEFI_KERNEL_ROOM} bytes "
            "reserved for it")
    printed = [l for l in text.splitlines() if l.startswith("EFI stub: ")]
    if printed != [want]:
        raise Failure(f"the front-end printed {printed}, expected only {[want]}\n" + shown)
    after = text[text.find(want):]
    if BOOT_OPTION_FAILED not in after or SHELL_PROMPT not in after[after.find(BOOT_OPTION_FAILED):]:
        raise Failure("the firmware did not get EFI_LOAD_ERROR back and go on to its shell\n" + shown)
    if "Exception" in text:
        raise Failure("the firmware faulted\n" + shown)
    if lines:
        raise Failure("a kernel was entered\n" + shown)


def run_case(name, images, work, clean_log_at=None):
    case = CASES[name]
    image = images[case.get("kernel", "medium")]
    if case.get("pci"):
        check_pci(name, case, image, work)
        print(f"PASS: {name}")
        return
    if case.get("refused"):
        check_refused_kernel(case, image, work)
        print(f"PASS: {name}")
        return
    kernel_args = [clean_log.kernel_argument(*clean_log_at)] if case.get("clean_log") else []
    try:
        log, lines, seconds = boot(case, image, work, case["append"], case.get("devices", []),
                                   kernel_args=kernel_args)
    except StalledInKeyWait as stall:
        # Now and then (about one run in a hundred, more on a loaded
        # machine) AAVMF under QEMU never wakes from the idle wait of
        # WaitForEvent on a timer: QEMU then sits idle with the prompt as
        # the last output, for good. One more run tells that apart from a
        # wait that never ends.
        print("the firmware stalled in the key wait; once more\n" + str(stall))
        log, lines, seconds = boot(case, image, work, case["append"], case.get("devices", []), tag="-again",
                                   kernel_args=kernel_args)
    shown = f"--- serial ---\n{log[-4000:]}\n--- kernel ---\n" + "\n".join(lines)
    descriptors, _ = check_common(name, case, image, log, lines)
    # The tree: the "dtb=" file's, else the firmware's.
    if case.get("disk"):
        if 'chosen orvik,board-marker="board-dtb"' not in lines or BOARD_MEMORY not in lines:
            raise Failure("the kernel's tree is not the file's\n" + shown)
        if any(l.startswith(FIRMWARE_TREE_MARK) for l in lines):
            raise Failure("the kernel's tree carries the firmware's /chosen\n" + shown)
    elif not any(l.startswith(FIRMWARE_TREE_MARK) for l in lines):
        raise Failure("the kernel's tree is not the firmware's\n" + shown)
    size = KERNEL_SIZES[case.get("kernel", "medium")]
    if size is not None and not any(l.startswith(f"size=0x{size:08x} ") for l in lines):
        raise Failure(f"the kernel that ran is not the one of {size} bytes\n" + shown)
    if case.get("display"):
        check_display(case, lines, descriptors, shown)
    if case.get("key_wait") and seconds < KEY_WAIT_SECONDS:
        raise Failure(f"the key wait ended after {seconds:.1f} s, before its time-out\n" + shown)
    check_initrd(case, lines, shown)
    if case.get("clean_log"):
        check_clean_log(image, lines, clean_log_at, shown)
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


def run_case_or_fail(name, args, work):
    images = {"small": args.image, "medium": args.medium_image, "large": args.large_image,
              "cleanlog": args.cleanlog_image, "oversized": args.oversized_image}
    try:
        run_case(name, images, work, clean_log.parse_option(args.clean_log) if args.clean_log else None)
    except Failure as failure:
        fail(str(failure))


def main():
    run_from_command_line(CASES, run_case_or_fail,
                          ["--image", "--medium-image", "--large-image", "--cleanlog-image", "--clean-log",
                           "--oversized-image"])


if __name__ == "__main__":
    main()
