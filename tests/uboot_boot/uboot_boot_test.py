#!/usr/bin/env python3
"""U-Boot boot tests: the image around the 20 MiB test kernel, started by
Debian's U-Boot for QEMU's virt machine (`-bios
/usr/lib/u-boot/qemu_arm/u-boot.bin`) under qemu-system-arm, on both roads:
its boot command for images with this header (bootz), and its own UEFI
(bootefi, and bootefi bootmgr with a boot option), in SVC mode and in HYP
mode (virtualization=on), with a software TPM (swtpm) for a real event log.

U-Boot is driven without typing: each run writes a disk of its own (an MBR
with one EFI system partition, FAT, made with mkfs.vfat and mcopy) holding
the image, the case's files and a boot.scr made by mkimage, which U-Boot's
autoboot finds on the virtio disk and runs. The script prints what the
checks need ($fdtcontroladdr, bdinfo's machine number), runs the case's
commands and boot command, and when that returns says so and powers off.
Every run is bounded by `timeout -k`; the serial log and the test kernel's
report are shown on failure.

What the cases check, by the test kernel's report:
- bootz: r0 = 0, r1 = U-Boot's machine number (bdinfo's arch_number, or the
  environment's machid), r2 = U-Boot's own tree at $fdtcontroladdr with the
  command line in /chosen; SVC mode with IRQ and FIQ masked, or HYP mode;
  the kernel at the RAM base of that tree + 0x8000;
- bootefi and bootmgr: everything the AAVMF cases check
  (tests/uefi_boot/uefi_boot_test.py, check_common: the front-end's console
  output exactly, the hand-off registers of a UEFI start, bootargs, the
  configuration tables, the processor-state record against the kernel's own
  CPSR and control register, the runtime virtual map, the copy of the image
  that ran); which tree the kernel got (U-Boot's, or the one the command
  named); in HYP mode, the kernel entered in HYP mode;
- bootmgr-initrd: the initial RAM disk that U-Boot offers through Load File 2
  for the boot option's initrd device path, by its bytes, below the ceiling
  the front-end asks for; the command line is the option's optional data,
  not U-Boot's bootargs;
- tpm: the front-end's copy of the event log, walked here event by event and
  replayed, together with the firmware's final-events table past the copy's
  overlap, into every PCR bank that the log's header names; the result must
  be what swtpm's PCRs hold after the boot (read over swtpm's control
  socket once QEMU has ended), and the banks those that swtpm has active.

  uboot_boot_test.py --image IMG CASE    run one case
  uboot_boot_test.py --list              the case names
"""
import array
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uefi_boot"))
from uefi_boot_test import (BOARD_DTS, FIRMWARE_TREE_MARK, INITRD, LARGE_KERNEL_SIZE, MEMRESERVE, RNG_SEED,  # noqa: E402
                            Failure, check_common, check_initrd, fail, fields, guid_key, run_from_command_line,
                            utf16z)

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
TIMEOUT = 45
TPM_START_SECONDS = 10

# Where a case loads a tree of its own: clear of the image, which the script
# loads at U-Boot's $kernel_addr_r (0x40400000).
BOARD_TREE_ADDRESS = 0x43000000
KERNEL_TEXT_OFFSET = 0x8000
RAM_BASE = 0x40000000        # QEMU's RAM, as U-Boot's tree gives it
INITRD_CEILING_SPAN = 0x20000000
UBOOT_TREE_MARK = "chosen u-boot,version="
BOARD_MARKER = 'chosen orvik,board-marker="board-dtb"'
EVENT_LOG_COPY = guid_key("b7799cb0-eca2-4943-9667-1fae07b747fa")
RETURNED = "orvik: the boot command returned"

# The disk: an MBR whose one partition (an EFI system partition, active)
# holds a FAT file system from 1 MiB on.
SECTOR = 512
PARTITION_START = 2048
PARTITION_SECTORS = 32 * 2048
DISK_SIGNATURE = 0x0badf00d
ESP_TYPE = 0xef

# Device paths (UEFI): a hard-drive node for that partition (MBR partition
# 1, 32-bit signature) and file-path nodes; U-Boot finds a file by such a
# short-form path on the device whose path ends in the same partition node.
MEDIA, HARD_DRIVE, VENDOR_MEDIA, FILE_PATH = 4, 1, 3, 4
END, END_INSTANCE, END_ENTIRE = 0x7f, 0x01, 0xff
INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
LOAD_OPTION_ACTIVE = 1
BOOT_OPTION_NAME = "Orvik"


def node(kind, subtype, data=b""):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def partition_file(name):
    signature = struct.pack("<I", DISK_SIGNATURE).ljust(16, b"\0")
    hard_drive = node(MEDIA, HARD_DRIVE, struct.pack("<IQQ16sBB", 1, PARTITION_START, PARTITION_SECTORS, signature,
                                                       1, 1))
    return hard_drive + node(MEDIA, FILE_PATH, utf16z("\\" + name))


def boot_option(image_name, initrd_name, options):
    """EFI_LOAD_OPTION: the image's file, then (a second instance of the
    path list) the initrd's vendor media node followed by its file, then
    the load options as optional data."""
    paths = (partition_file(image_name) + node(END, END_INSTANCE) +
             node(MEDIA, VENDOR_MEDIA, uuid.UUID(INITRD_MEDIA_GUID).bytes_le) + partition_file(initrd_name) +
             node(END, END_ENTIRE))
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(paths)) + utf16z(BOOT_OPTION_NAME) + paths +
            options.encode("utf-16le"))


# The cases. Keys:
#   road     "bootz", "bootefi" or "bootmgr"
#   append   the command line: U-Boot's bootargs, or (bootmgr) the boot
#            option's optional data, U-Boot's bootargs being another text
#   hyp      virtualization=on: U-Boot, and so the image, run in HYP mode
#   machid   a machine number set in U-Boot's environment (bootz)
#   tree     bootefi's tree: "uboot" ($fdtcontroladdr), "board" (a tree
#            made by dtc, loaded from the disk), or None (no argument)
#   initrd   the boot option names an initial RAM disk on the disk
#   rng      a virtio RNG (U-Boot's EFI_RNG_PROTOCOL): the seed table
#   tpm      swtpm behind tpm-tis-device; U-Boot then also offers the
#            TPM's random numbers as EFI_RNG_PROTOCOL, whose GetRNG fails
#            on this U-Boot (its own selftest "random number generator"
#            fails the same way), so the front-end warns and installs no
#            seed table
CASES = {
    # The boot command for this header's images with U-Boot's own tree, as
    # its scripts boot a kernel: U-Boot's machine number in r1 (0 here).
    "bootz": dict(road="bootz", append="console=ttyAMA0 orvik.test=bootz"),
    # The same in HYP mode, with a machine number from the environment.
    "bootz-hyp": dict(road="bootz", hyp=True, machid=0x8e0, append="console=ttyAMA0 orvik.test=bootz-hyp"),
    # bootefi with a tree of the user's own (and a virtio RNG), and without
    # one: U-Boot then installs its own tree.
    "bootefi": dict(road="bootefi", tree="board", rng=True, append="console=ttyAMA0 orvik.test=bootefi"),
    "bootefi-no-tree": dict(road="bootefi", tree=None, append="console=ttyAMA0 orvik.test=bootefi-no-tree"),
    # U-Boot's UEFI in HYP mode runs the image with the HYP MMU on: the image
    # stays in HYP mode on U-Boot's translation and enters the kernel in
    # HYP mode with the HYP MMU and data cache off.
    "bootefi-hyp": dict(road="bootefi", tree="uboot", hyp=True, append="console=ttyAMA0 orvik.test=bootefi-hyp"),
    # The boot manager starts Boot0000, whose path list names the initial
    # RAM disk: U-Boot offers it through Load File 2 on the initrd media
    # device path.
    "bootmgr-initrd": dict(road="bootmgr", initrd=True, append="orvik.test=bootmgr-initrd"),
    # swtpm: U-Boot's TCG2 protocol gives the event log that the front-end
    # copies.
    "tpm": dict(road="bootefi", tree="uboot", tpm=True, append="console=ttyAMA0 orvik.test=tpm"),
}


def boot_script(case):
    """The U-Boot commands of a case: what the checks need, the case's files
    (loaded before the image, since each load sets $filesize), the image,
    the boot command."""
    lines = ["echo orvik: fdtcontroladdr=${fdtcontroladdr}", "bdinfo"]
    if case.get("machid") is not None:
        lines.append(f"setenv machid 0x{case['machid']:x}")
    if case.get("tree") == "board":
        lines.append(f"load virtio 0:1 0x{BOARD_TREE_ADDRESS:x} board.dtb")
    if case["road"] == "bootmgr":
        # The boot option and the boot order, as the binary values of UEFI
        # variables (non-volatile, boot-service and runtime access).
        for variable in ("Boot0000", "BootOrder"):
            lines += [f"load virtio 0:1 ${{loadaddr}} {variable}.bin",
                      f"setenv -e -nv -bs -rt -i ${{loadaddr}}:${{filesize}} {variable}"]
        lines.append("setenv bootargs console=ttyAMA0 orvik.uboot-bootargs")
        lines.append("bootefi bootmgr")
    else:
        lines.append("load virtio 0:1 ${kernel_addr_r} orvik.img")
        lines.append("setenv bootargs " + case["append"])
        if case["road"] == "bootz":
            lines.append("bootz ${kernel_addr_r} - ${fdtcontroladdr}")
        else:
            tree = {"uboot": " ${fdtcontroladdr}", "board": f" 0x{BOARD_TREE_ADDRESS:x}", None: ""}[case["tree"]]
            lines.append("bootefi ${kernel_addr_r}:${filesize}" + tree)
    return "\n".join(lines + [f"echo {RETURNED}", "poweroff", ""])


def make_disk(path, files):
    """A disk image with one FAT partition holding files (name -> path)."""
    part = path + ".fat"
    subprocess.run(["mkfs.vfat", "-C", "-n", "ORVIK", part, str(PARTITION_SECTORS * SECTOR // 1024)], check=True,
                   stdout=subprocess.DEVNULL)
    for name, source in files.items():
        subprocess.run(["mcopy", "-i", part, source, "::" + name], check=True)
    mbr = bytearray(SECTOR)
    struct.pack_into("<I", mbr, 440, DISK_SIGNATURE)
    # Active, the CHS fields past their range (LBA only).
    struct.pack_into("<B3sB3sII", mbr, 446, 0x80, b"\xfe\xff\xff", ESP_TYPE, b"\xfe\xff\xff", PARTITION_START,
                     PARTITION_SECTORS)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(part, "rb") as fat:
        out.write(bytes(mbr) + bytes(SECTOR * (PARTITION_START - 1)))
        shutil.copyfileobj(fat, out)
    os.remove(part)


class Swtpm:
    """swtpm for one run, in a directory of its own: QEMU reaches it through
    its control socket; afterwards the PCRs are read through that socket,
    with a data channel of the test's own (CMD_SET_DATAFD)."""
    CMD_SET_DATAFD = 16
    TPM_ST_NO_SESSIONS = 0x8001
    TPM_CC_PCR_READ = 0x17e
    TPM_CC_GET_CAPABILITY = 0x17a
    TPM_CAP_PCRS = 5
    PCR_COUNT = 24

    def __init__(self, work):
        self.dir = os.path.join(work, "tpm")
        os.mkdir(self.dir)
        self.ctrl = os.path.join(self.dir, "ctrl.sock")
        self.proc = subprocess.Popen(
            ["timeout", "-k", "5", str(TIMEOUT + 60), "swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.ctrl}", "--log", f"file={os.path.join(self.dir, 'swtpm.log')},level=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TPM_START_SECONDS
        while not os.path.exists(self.ctrl):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise Failure("swtpm did not open its control socket")
            time.sleep(0.05)

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.ctrl}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _connect(self):
        ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl.settimeout(10)
        ctrl.connect(self.ctrl)
        ours, theirs = socket.socketpair()
        ours.settimeout(10)
        ctrl.sendmsg([struct.pack(">I", self.CMD_SET_DATAFD)],
                     [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [theirs.fileno()]))])
        if ctrl.recv(4) != bytes(4):
            raise Failure("swtpm refused a data channel")
        theirs.close()
        return ctrl, ours

    @staticmethod
    def _command(data, code, body):
        data.sendall(struct.pack(">HII", Swtpm.TPM_ST_NO_SESSIONS, 10 + len(body), code) + body)
        answer = b""
        while len(answer) < 10 or len(answer) < struct.unpack_from(">I", answer, 2)[0]:
            more = data.recv(4096)
            if not more:
                raise Failure("swtpm closed the data channel")
            answer += more
        rc = struct.unpack_from(">I", answer, 6)[0]
        if rc != 0:
            raise Failure(f"TPM command 0x{code:x} failed: 0x{rc:x}")
        return answer[10:]

    def pcr_banks(self):
        """{algorithm: {pcr: value}} of every active bank, read from the TPM."""
        ctrl, data = self._connect()
        try:
            caps = self._command(data, self.TPM_CC_GET_CAPABILITY, struct.pack(">III", self.TPM_CAP_PCRS, 0, 1))
            count = struct.unpack_from(">I", caps, 5)[0]
            at, banks = 9, {}
            for _ in range(count):
                alg, size = struct.unpack_from(">HB", caps, at)
                select = int.from_bytes(caps[at + 3:at + 3 + size], "little")
                at += 3 + size
                if select:
                    banks[alg] = {}
            for alg in banks:
                # At most eight digests an answer: a byte of the selection at a time.
                for first in range(0, self.PCR_COUNT, 8):
                    select = bytearray(3)
                    select[first // 8] = 0xff
                    answer = self._command(data, self.TPM_CC_PCR_READ, struct.pack(">IHB3s", 1, alg, 3, bytes(select)))
                    at = 4 + 4 + 6  # update counter, one selection
                    count = struct.unpack_from(">I", answer, at)[0]
                    at += 4
                    for pcr in range(first, first + count):
                        size = struct.unpack_from(">H", answer, at)[0]
                        banks[alg][pcr] = answer[at + 2:at + 2 + size]
                        at += 2 + size
            return banks
        finally:
            data.close()
            ctrl.close()


def boot(case, image, work):
    """One run under U-Boot; returns (serial log, kernel report lines, the
    PCR banks read after the run or None)."""
    files = {"orvik.img": image}
    if case.get("tree") == "board":
        files["board.dtb"] = os.path.join(work, "board.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", files["board.dtb"], "-"],
                       input=BOARD_DTS.encode(), check=True)
    if case["road"] == "bootmgr":
        values = {"Boot0000.bin": boot_option("orvik.img", "initrd.bin", case["append"]),
                  "BootOrder.bin": struct.pack("<H", 0), "initrd.bin": INITRD}
        for name, value in values.items():
            files[name] = os.path.join(work, name)
            with open(files[name], "wb") as f:
                f.write(value)
    files["boot.scr"] = os.path.join(work, "boot.scr")
    with open(os.path.join(work, "boot.cmd"), "w") as f:
        f.write(boot_script(case))
    subprocess.run(["mkimage", "-A", "arm", "-T", "script", "-C", "none", "-n", "orvik", "-d",
                    os.path.join(work, "boot.cmd"), files["boot.scr"]], check=True, stdout=subprocess.DEVNULL)
    disk = os.path.join(work, "disk.img")
    make_disk(disk, files)

    semihosting = os.path.join(work, "semihosting.txt")
    serial = os.path.join(work, "serial.txt")
    tpm = Swtpm(work) if case.get("tpm") else None
    try:
        # timeout ends QEMU itself; -no-reboot ends it where U-Boot would
        # reset (after an exception, or a failed boot).
        cmd = ["timeout", "-k", "5", str(TIMEOUT), "qemu-system-arm",
               "-M", "virt" + (",virtualization=on" if case.get("hyp") else ""), "-cpu", "cortex-a15", "-m", "1024",
               "-nographic", "-monitor", "none", "-nic", "none", "-no-reboot", "-bios", UBOOT,
               "-drive", f"if=virtio,format=raw,file={disk}",
               "-chardev", f"file,id=semi,path={semihosting}",
               "-semihosting-config", "enable=on,target=native,chardev=semi,arg=orvik-test-kernel,arg=crc=initrd",
               "-serial", f"file:{serial}"] + (tpm.qemu_args() if tpm else [])
        if case.get("rng"):
            cmd += ["-device", "virtio-rng-pci"]
        print(" ".join(cmd))
        try:
            proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=TIMEOUT + 15)
            status = None if proc.returncode in (124, 137) else proc.returncode
            qemu_output = proc.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            status, qemu_output = None, ""
        log = open(serial, errors="replace", newline="").read() if os.path.exists(serial) else ""
        # U-Boot's serial output puts a carriage return before every line
        # feed it is given, also after the one the front-end writes itself.
        log = log.replace("\r\r\n", "\r\n")
        report = open(semihosting, errors="replace").read() if os.path.exists(semihosting) else ""
        # Hexadecimal dumps are for the checks, not for the eye.
        shown = (f"--- qemu ---\n{qemu_output}--- serial ---\n{log[-4000:]}\n--- kernel ---\n" +
                 "\n".join(l for l in report.splitlines() if not l.startswith("hex ")))
        if status is None:
            raise Failure("no end within the time limit\n" + shown)
        if "orvik-test-kernel" not in report:
            why = "U-Boot's boot command returned" if RETURNED in log else "the test kernel was not entered"
            raise Failure(why + "\n" + shown)
        if "result=pass" not in report or status != 0:
            raise Failure(f"the test kernel's checks failed (status {status})\n" + shown)
        banks = tpm.pcr_banks() if tpm else None
    finally:
        if tpm:
            tpm.close()
    return log, report.splitlines(), banks, shown


def printed_value(log, pattern, shown):
    m = re.search(pattern, log, re.M)
    if not m:
        raise Failure(f"U-Boot did not print {pattern!r}\n" + shown)
    return int(m.group(1), 16)


def report_values(lines):
    """key=value words of the report lines that are not memory nodes."""
    out = {}
    for l in lines:
        if not l.startswith(("memory ", "chosen ", "hex ")):
            for key, value in fields(l).items():
                out.setdefault(key, value)
    return out


def check_tree(case, lines, shown):
    """The tree the kernel got: the one that the command named, U-Boot's
    own without one."""
    board = BOARD_MARKER in lines
    uboot = any(l.startswith(FIRMWARE_TREE_MARK) for l in lines)
    if case.get("tree") == "board":
        if not board or uboot:
            raise Failure("the kernel's tree is not the one bootefi was given\n" + shown)
    elif board or not uboot or not any(l.startswith(UBOOT_TREE_MARK) for l in lines):
        raise Failure("the kernel's tree is not U-Boot's own\n" + shown)


def check_conventional(case, log, lines, shown):
    rep = report_values(lines)
    machine = case["machid"] if case.get("machid") is not None else printed_value(
        log, r"^arch_number = 0x([0-9a-f]+)", shown)
    tree = printed_value(log, r"^orvik: fdtcontroladdr=([0-9a-f]+)", shown)
    want = f"r0=0x00000000 r1=0x{machine:08x} r2=0x{tree:08x}"
    if want not in lines:
        raise Failure(f"hand-off registers are not {want}\n" + shown)
    if rep.get("dt") != f"0x{tree:08x}" or f'chosen bootargs="{case["append"]}"' not in lines:
        raise Failure("the kernel did not get U-Boot's tree with the command line\n" + shown)
    entry = RAM_BASE + KERNEL_TEXT_OFFSET
    if rep.get("entry") != f"0x{entry:08x}":
        raise Failure(f"the kernel was entered at {rep.get('entry')}, not at 0x{entry:08x}\n" + shown)
    if case.get("hyp"):
        if rep["mode"] != "hyp":
            raise Failure("the kernel was not entered in HYP mode\n" + shown)
    elif rep["mode"] != "svc" or rep["irq"] != "masked" or rep["fiq"] != "masked":
        raise Failure("the kernel was not entered in SVC mode with IRQ and FIQ masked\n" + shown)


def check_uefi(name, case, image, log, lines, banks, shown):
    tables = [MEMRESERVE] + ([RNG_SEED] if case.get("rng") else []) + ([EVENT_LOG_COPY] if case.get("tpm") else [])
    # U-Boot holds the pages after the image it loads: the start-up path
    # runs from the front-end's copy.
    view = dict(case, tables=tables, copy=True, entry_mode="HYP" if case.get("hyp") else "SVC",
                seed_warnings=["WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL"] if case.get("tpm") else [])
    _, installed = check_common(name, view, image, log, lines)
    if not case.get("rng") and ("guid=" + RNG_SEED) in installed:
        raise Failure("a seed table without a working RNG\n" + shown)
    check_tree(case, lines, shown)
    rep = report_values(lines)
    if case["road"] == "bootmgr" and f"Booting: {BOOT_OPTION_NAME}" not in log:
        raise Failure("U-Boot's boot manager did not start the boot option\n" + shown)
    check_initrd(case, lines, shown)
    if case.get("initrd"):
        ceiling = (int(rep["entry"], 16) & 0xffc00000) + INITRD_CEILING_SPAN
        end = [l for l in lines if l.startswith("chosen orvik,initrd-end=")][0]
        if int(end.split(",")[-1], 16) > ceiling:
            raise Failure(f"the initial RAM disk ends above the ceiling 0x{ceiling:08x}\n" + shown)
    if case.get("tpm"):
        check_event_log(lines, banks, shown)


# TCG: the algorithms of PCR banks (TPM_ALG_ID) and the event types read here.
HASHES = {0x0004: "sha1", 0x000b: "sha256", 0x000c: "sha384", 0x000d: "sha512"}
EV_NO_ACTION = 0x3
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"


def hex_dump(lines, name):
    return bytes.fromhex("".join(fields(l)["data"] for l in lines if l.startswith(f"hex name={name} ")))


def spec_id_header(log):
    """The crypto-agile log's first event (TCG_PCR_EVENT with a
    TCG_EfiSpecIDEventStruct): its size and {algorithm: digest size}."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    size = struct.unpack_from("<I", log, 28)[0]
    if pcr != 0 or kind != EV_NO_ACTION or log[8:28] != bytes(20) or log[32:48] != SPEC_ID_SIGNATURE:
        raise ValueError("the log does not start with a Spec ID Event03 header")
    count = struct.unpack_from("<I", log, 56)[0]
    sizes = dict(struct.unpack_from("<HH", log, 60 + 4 * i) for i in range(count))
    return 32 + size, sizes


def crypto_agile_events(data, sizes, count=None):
    """(offset, end, pcr, type, {algorithm: digest}) of the TCG_PCR_EVENT2
    events from the start of data: all of them (they must fill data
    exactly), or the first count."""
    at, events = 0, []
    while (at < len(data)) if count is None else (len(events) < count):
        pcr, kind, n = struct.unpack_from("<III", data, at)
        digests, p = {}, at + 12
        for _ in range(n):
            alg = struct.unpack_from("<H", data, p)[0]
            digests[alg] = data[p + 2:p + 2 + sizes[alg]]
            p += 2 + sizes[alg]
        end = p + 4 + struct.unpack_from("<I", data, p)[0]
        if end > len(data):
            raise ValueError(f"the event at {at} ends past the data")
        events.append((at, end, pcr, kind, digests))
        at = end
    return events


def check_event_log(lines, banks, shown):
    """The front-end's copy of the event log against swtpm's PCRs."""
    copy = [fields(l) for l in lines if l.startswith("event-log-copy ")]
    final = [fields(l) for l in lines if l.startswith("final-events ")]
    if len(copy) != 1 or len(final) != 1:
        raise Failure("no event-log copy or no final-events table\n" + shown)
    copy, final = copy[0], final[0]
    log, window = hex_dump(lines, "event-log"), hex_dump(lines, "final-events")
    length, overlap = int(copy["length"], 16), int(copy["final-overlap"], 16)
    if copy["format"] != "2" or copy["reserved"] != "zero" or len(log) != length:
        raise Failure(f"event-log copy {copy}: not a crypto-agile log of {len(log)} bytes with reserved bytes 0\n" +
                      shown)
    try:
        header, sizes = spec_id_header(log)
        # Every event of the copy sized from the header; the last one must
        # end where the copy ends.
        events = crypto_agile_events(log[header:], sizes)
        finals = crypto_agile_events(window, sizes, int(final["count"], 16))
    except (ValueError, KeyError, struct.error) as e:
        raise Failure(f"the event log does not walk: {e}\n" + shown)
    if set(sizes) != set(banks) or not set(sizes) <= set(HASHES):
        raise Failure(f"the log's header names banks {sorted(sizes)}, the TPM has {sorted(banks)}\n" + shown)
    # The events the copy shares with the final-events table: exactly the
    # first events of that table, by the copy's own count of their bytes.
    shared = [e for e in finals if e[1] <= overlap]
    if (shared[-1][1] if shared else 0) != overlap or log[len(log) - overlap:] != window[:overlap]:
        raise Failure(f"the copy's overlap of {overlap} bytes is not where the final-events table begins\n" + shown)
    measured = events + finals[len(shared):]
    for alg, pcrs in banks.items():
        replayed = {pcr: bytes(sizes[alg]) for pcr in range(8)}
        for _, _, pcr, kind, digests in measured:
            if kind != EV_NO_ACTION:
                replayed[pcr] = hashlib.new(HASHES[alg], replayed.get(pcr, bytes(sizes[alg])) + digests[alg]).digest()
        differ = [pcr for pcr, value in replayed.items() if pcrs.get(pcr) != value]
        if differ:
            raise Failure(f"{HASHES[alg]} PCRs {differ} replayed from the log differ from the TPM's\n" + shown)
    print(f"event log: {len(events)} events copied, {len(finals)} in the final-events table "
          f"({len(shared)} shared), replayed into {len(banks)} banks")


def run_case(name, image, work):
    case = CASES[name]
    started = time.monotonic()
    log, lines, banks, shown = boot(case, image, work)
    if not any(l.startswith(f"size=0x{LARGE_KERNEL_SIZE:08x} ") for l in lines):
        raise Failure("the kernel that ran is not the kernel-sized one\n" + shown)
    if case["road"] == "bootz":
        check_conventional(case, log, lines, shown)
    else:
        check_uefi(name, case, image, log, lines, banks, shown)
    print(f"PASS: {name} ({time.monotonic() - started:.1f} s)")


def run_case_or_fail(name, args, work):
    try:
        run_case(name, args.image, work)
    except Failure as failure:
        fail(str(failure))


def main():
    run_from_command_line(CASES, run_case_or_fail, ["--image"])


if __name__ == "__main__":
    main()
