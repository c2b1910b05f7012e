#!/usr/bin/env python3
"""Secure Boot boots: the image around the kernel-sized test kernel, signed
with a test key and started by the 32-bit ARM UEFI firmware (AAVMF) with
Secure Boot in force, under qemu-system-arm.

  secure_boot_test.py --image IMG CASE   run one case
  secure_boot_test.py --list             the case names

Each run makes its own keys with openssl in a temporary directory (three
self-signed certificates: PK, KEK and db), signs the image with sbsign and
checks it with sbverify. The keys are enrolled by writing PK, KEK and db
straight into a variable store of the run's own, as the firmware keeps
authenticated variables (the EFI_SIGNATURE_LIST from cert-to-efi-sig-list,
with the time-based authenticated attribute and a time stamp): at start-up
the firmware finds a PK, leaves setup mode and turns Secure Boot on, the
same state that an enrolment through SetVariable leaves behind. That route
needs no boot of its own: efitools' enrolment programs are built for x86-64
only, the firmware shell's setvar cannot write authenticated variables, and
the store writer of the dtb-file case is already here.

Boots from the FAT drive go through that store's Boot0000 (as in the
dtb-file case), so that the image gets load options and a refusal shows on
the serial log as the firmware's own line about Boot0000. A refused image
never runs: no "EFI stub: " line and no test-kernel report; the firmware
then tries its other boot options (its shell too is refused under Secure
Boot) and ends with "No bootable option or device was found", where the
run is stopped.
"""
import os
import re
import shutil
import struct
import subprocess

from uefi_boot_test import (BOARD_DTS, CODE, FIRMWARE_TREE_MARK, GLOBAL_VARIABLE_GUID, LARGE_KERNEL_SIZE, NV_BS_RT,
                            TIMEOUT, boot_option_store, fail, run_from_command_line, run_until, variable)

IMAGE_SECURITY_DATABASE_GUID = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
KEY_OWNER_GUID = "0e1a5b00-7e57-4b0b-9a11-0c1f2d3e4f50"
TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20
# EFI_TIME of the enrolment: 2024-01-01 00:00:00.
ENROLLED_AT = struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)

EFI_STUB = "EFI stub: "
SECURE_BOOT_ENABLED = "UEFI Secure Boot is enabled."
IGNORING_DTB = "ERROR: Ignoring DTB from command line."
DTB_FROM_TABLE = "Using DTB from configuration table"
BOARD_MARKER = 'chosen orvik,board-marker="board-dtb"'
# The firmware's words when its image verification refuses Boot0000.
REFUSED = 'BdsDxe: failed to load Boot0000 "Orvik" from \\orvik.efi: Access Denied'
FIRMWARE_GAVE_UP = "No bootable option or device was found"
# The byte that the tampered case changes: the "B" of this message, which
# nothing else reads, so that the image still works unverified.
TAMPERED_TEXT = b"Booting Orvik Kernel..."
TAMPERED_MESSAGE = "booting Orvik Kernel..."
QEMU_TREE = 0x48000000  # QEMU's own tree for -kernel with -m 1024
JUMP = 0xe51ff004  # ldr pc, [pc, #-4]: to the word that follows
IMAGE_END_WORD = 0x2c
PE_HEADER_WORD = 0x3c
CERTIFICATE_DIRECTORY = 24 + 96 + 4 * 8  # in the PE header: data directory 4 of the optional header
CONVENTIONAL_TIMEOUT = 30

APPEND = "dtb=\\board.dtb orvik.test=secure-boot"
CASES = {
    # From the FAT drive through Boot0000, whose load options name a "dtb="
    # file that lies on that drive: Secure Boot is reported, the file is
    # ignored and the kernel's tree is the firmware's.
    "signed": dict(signer="db", road="disk", append=APPEND,
                   messages=[SECURE_BOOT_ENABLED, IGNORING_DTB, DTB_FROM_TABLE]),
    # Through QEMU's -kernel (the firmware's kernel loader) with "quiet": the
    # level-3 error is printed, the level-6 messages are not.
    "signed-kernel-quiet": dict(signer="db", road="kernel", append="quiet " + APPEND,
                                messages=[IGNORING_DTB], absent=[SECURE_BOOT_ENABLED, DTB_FROM_TABLE]),
    # Refused by the firmware: no signature; the signed file with one byte
    # changed; a valid signature by an enrolled key that is not in db.
    "unsigned": dict(signer=None, road="disk", append=APPEND, refused=True),
    "tampered": dict(signer="db", tamper=True, road="disk", append=APPEND, refused=True),
    "kek-signed": dict(signer="KEK", road="disk", append=APPEND, refused=True),
    # The signed file by QEMU's loader, without firmware: by -kernel (the
    # image moves itself above the kernel), and placed clear of the kernel,
    # where it runs as it lies, with the certificate table that sbsign
    # appended over its zero-initialised data and stack.
    "conventional": dict(signer="db", road="conventional"),
    "conventional-in-place": dict(signer="db", road="conventional", place=0x44000000),
}


def tool(cmd):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def make_keys(work):
    """PK, KEK and db: a self-signed RSA-2048 certificate each, and each
    certificate's EFI_SIGNATURE_LIST."""
    keys = {}
    for name in ("PK", "KEK", "db"):
        key, cert, esl = (os.path.join(work, f"{name}.{ext}") for ext in ("key", "crt", "esl"))
        for cmd in (["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                     "-subj", f"/CN=Orvik test {name}/", "-keyout", key, "-out", cert],
                    ["cert-to-efi-sig-list", "-g", KEY_OWNER_GUID, cert, esl]):
            if tool(cmd).returncode != 0:
                fail(f"{cmd[0]} failed for the {name} key")
        keys[name] = dict(key=key, cert=cert, esl=open(esl, "rb").read())
    return keys


def enrolled_variables(keys):
    """PK, KEK and db as the firmware stores them after an enrolment."""
    attributes = NV_BS_RT | TIME_BASED_AUTHENTICATED_WRITE_ACCESS
    return b"".join(variable(name, vendor, keys[name]["esl"], attributes, ENROLLED_AT)
                    for name, vendor in (("PK", GLOBAL_VARIABLE_GUID), ("KEK", GLOBAL_VARIABLE_GUID),
                                         ("db", IMAGE_SECURITY_DATABASE_GUID)))


def verifies(path, cert):
    return tool(["sbverify", "--cert", cert, path]).returncode == 0


def prepare_image(case, image, keys, work):
    """The file to boot: the image signed by the case's key (and tampered
    with), or as built; sbverify must agree with what the case expects."""
    db_cert = keys["db"]["cert"]
    path = os.path.join(work, "orvik.efi")
    signer = case.get("signer")
    if signer is None:
        shutil.copyfile(image, path)
    else:
        signed = tool(["sbsign", "--key", keys[signer]["key"], "--cert", keys[signer]["cert"], "--output", path, image])
        if signed.returncode != 0:
            fail("sbsign failed: " + signed.stdout.decode(errors="replace"))
        if not verifies(path, keys[signer]["cert"]):
            fail(f"sbverify refuses the image signed with the {signer} key")
    if case.get("tamper"):
        data = bytearray(open(path, "rb").read())
        at = data.find(TAMPERED_TEXT)
        if at < 0 or data.find(TAMPERED_TEXT, at + 1) >= 0:
            fail("the tampered message is not in the image exactly once")
        data[at] ^= 0x20
        open(path, "wb").write(data)
    if verifies(path, db_cert) != (signer == "db" and not case.get("tamper")):
        fail("sbverify against db disagrees with the case")
    return path


def make_drive(work, tag, image):
    drive = os.path.join(work, f"{tag}-drive")
    os.mkdir(drive)
    shutil.copyfile(image, os.path.join(drive, "orvik.efi"))
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(drive, "board.dtb"), "-"],
                   input=BOARD_DTS.encode(), check=True)
    return drive


def check_certificate_at_image_end(path):
    """sbsign appends the certificate table right at the image end, where a
    loader of the whole file puts it over the zero-initialised data."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, PE_HEADER_WORD)[0]
    offset, size = struct.unpack_from("<II", data, pe + CERTIFICATE_DIRECTORY)
    end = struct.unpack_from("<I", data, IMAGE_END_WORD)[0]
    if offset != end or size == 0 or offset + size != len(data) or not any(data[end:]):
        fail(f"the certificate table (0x{offset:x}, 0x{size:x} bytes) does not follow the image end 0x{end:x}")


class Run:
    """One qemu-system-arm run: QEMU's exit status (None when it was
    stopped), the serial log without escape sequences, the test kernel's
    report and its lines."""

    def __init__(self, status, log, report):
        self.status, self.log, self.report = status, log, report
        self.lines = report.splitlines()
        self.printed = [l[len(EFI_STUB):] for l in log.splitlines() if l.startswith(EFI_STUB)]

    def fail(self, message):
        fail(f"{message}\n--- serial ---\n{self.log[-4000:]}\n--- kernel ---\n{self.report}")


def boot(work, tag, args, limit=TIMEOUT):
    """Runs QEMU until it exits (the test kernel's semihosting exit), the
    firmware has given up or the time limit has passed."""
    semihosting = os.path.join(work, f"{tag}-semihosting.txt")
    serial = os.path.join(work, f"{tag}-serial.txt")
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-nographic", "-monitor", "none",
           "-nic", "none", "-chardev", f"file,id=semi,path={semihosting}",
           "-semihosting-config", "enable=on,target=native,chardev=semi,arg=orvik-test-kernel",
           "-serial", f"file:{serial}"] + args
    print(" ".join(cmd))
    log, report, status = run_until(cmd, serial, semihosting, FIRMWARE_GAVE_UP, limit)
    return Run(status, re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", log).replace("\r", ""), report)


def firmware_boot(work, tag, image, case, store_variables):
    """The image under the firmware, from the FAT drive through Boot0000 or
    by QEMU's -kernel, with a variable store holding store_variables and
    that boot option."""
    store = os.path.join(work, f"{tag}-vars.fd")
    boot_option_store(store, "orvik.efi", case["append"], store_variables)
    args = ["-drive", f"if=pflash,format=raw,readonly=on,file={CODE}",
            "-drive", f"if=pflash,format=raw,snapshot=on,file={store}"]
    if case["road"] == "disk":
        args += ["-boot", "menu=on,splash-time=0",
                 "-drive", f"if=virtio,format=raw,file=fat:rw:{make_drive(work, tag, image)}"]
    else:
        args += ["-kernel", image, "-append", case["append"]]
    return boot(work, tag, args)


def check_kernel_ran(run):
    """The kernel-sized test kernel ran its checks and passed."""
    if "orvik-test-kernel" not in run.report:
        run.fail("the test kernel was not entered")
    if "result=pass" not in run.lines or run.status != 0:
        run.fail(f"the test kernel's checks failed (status {run.status})")
    if not any(l.startswith(f"size=0x{LARGE_KERNEL_SIZE:08x} ") for l in run.lines):
        run.fail("the kernel that ran is not the kernel-sized one")


def check_secure_boot(case, run):
    check_kernel_ran(run)
    if not re.search(r"^r0=0x0{8} r1=0xf{8} r2=0x[0-9a-f]{8}", run.report, re.M) or "uefi-mmap count=" not in run.report:
        run.fail("the kernel was not started through the front-end")
    if not any(l.startswith("chosen bootargs=") and case["append"] in l for l in run.lines):
        run.fail("the command line did not reach /chosen")
    # The "dtb=" file is on the drive, but the tree is the firmware's.
    if BOARD_MARKER in run.lines or not any(l.startswith(FIRMWARE_TREE_MARK) for l in run.lines):
        run.fail("the kernel's tree is not the firmware's")
    wanted = iter(run.printed)
    if not all(message in wanted for message in case["messages"]):
        run.fail(f"the front-end did not print {case['messages']} in this order")
    for message in case.get("absent", []):
        if message in run.printed:
            run.fail(f"the front-end printed \"{message}\"")


def check_refused(run):
    if REFUSED not in run.log.splitlines():
        run.fail("the firmware did not refuse the image")
    if EFI_STUB in run.log or run.report:
        run.fail("the refused image ran")
    if run.status is not None or FIRMWARE_GAVE_UP not in run.log:
        run.fail("the firmware did not go on to the end of its boot options")


def check_conventional(run):
    check_kernel_ran(run)
    if not re.search(rf"^r0=0x0{{8}} r1=0xf{{8}} r2=0x{QEMU_TREE:08x}$", run.report, re.M) or "uefi-mmap" in run.report:
        run.fail("the kernel was not started by QEMU's loader with its tree")


def run_case(name, image, work):
    case = CASES[name]
    keys = make_keys(work)
    path = prepare_image(case, image, keys, work)
    if case["road"] == "conventional":
        args = ["-kernel", path]
        if "place" in case:
            check_certificate_at_image_end(path)
            jump = os.path.join(work, "jump.bin")
            open(jump, "wb").write(struct.pack("<II", JUMP, case["place"]))
            args = ["-kernel", jump, "-device", f"loader,file={path},addr=0x{case['place']:x},force-raw=on"]
        check_conventional(boot(work, "conventional", args, CONVENTIONAL_TIMEOUT))
    elif case.get("refused"):
        check_refused(firmware_boot(work, "secure", path, case, enrolled_variables(keys)))
        if case.get("tamper"):
            # The same file with Secure Boot off (no PK): it boots, and the
            # changed byte shows in the message it prints.
            run = firmware_boot(work, "setup-mode", path, case, b"")
            check_kernel_ran(run)
            if TAMPERED_MESSAGE not in run.printed:
                run.fail("the tampered image did not print its changed message")
    else:
        check_secure_boot(case, firmware_boot(work, "secure", path, case, enrolled_variables(keys)))
    print(f"PASS: {name}")


def main():
    run_from_command_line(CASES, lambda name, args, work: run_case(name, args.image, work), ["--image"])


if __name__ == "__main__":
    main()
