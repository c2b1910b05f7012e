#!/usr/bin/env python3
"""Wraps a kernel file into an Orvik boot image.

The kernel is compressed into one XZ stream (check CRC32, the ARM branch
converter then LZMA2 with a 32 MiB dictionary, strongest preset), placed after
the image's read-only data with its unpacked size as a little-endian word
right after it, and linked with the image's code. The result is one file that
a boot loader can start at its first byte and UEFI firmware as a PE/COFF
application.

Usage:
  wrap.py --kernel KERNEL --out IMAGE [--build-dir build/image]
          [--extra-size N] [--keep-elf] [--quiet]

Bad input is refused with a message and a non-zero status, and no image (not
even a partial one) is left at IMAGE.
"""
import argparse
import ast
import json
import operator
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# The UEFI road reserves 32 MiB from 0x3000 past its 2 MiB-aligned base and
# enters the kernel at base + 0x8000: a kernel must end within that. The
# front-end refuses a larger one; its kernel placement defines the room.
KERNEL_PLACEMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uefi", "memory",
                                "kernel_placement.h")
UEFI_KERNEL_ROOM_NAME = "kernel_room_bytes"
ADDRESS_TABLE_WORDS = 10

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--threads=1",
              "--arm", "--lzma2=preset=9e,dict=32MiB", "--stdout"]


class WrapError(Exception):
    pass


# The integer arithmetic that C++ and Python write alike, on numbers and
# names already known: the operators of a constant's definition.
_ARITHMETIC = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
               ast.LShift: operator.lshift, ast.RShift: operator.rshift,
               ast.BitOr: operator.or_, ast.BitAnd: operator.and_}


def constant_expression(text, known):
    """The value of a constant's definition when it is integer arithmetic on
    numbers and the names in `known`, else None. Nothing is evaluated as
    code: the expression is walked as a syntax tree."""
    def value(node):
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value
        if isinstance(node, ast.Name) and node.id in known:
            return known[node.id]
        if isinstance(node, ast.BinOp) and type(node.op) in _ARITHMETIC:
            left, right = value(node.left), value(node.right)
            if left is not None and right is not None:
                return _ARITHMETIC[type(node.op)](left, right) & 0xffffffff
        return None
    try:
        return value(ast.parse(text.strip(), mode="eval").body)
    except SyntaxError:
        return None  # a literal Python does not read (a suffix, say)


def uefi_kernel_room(path=KERNEL_PLACEMENT) -> int:
    """The room that the UEFI road keeps for the unpacked kernel, as the
    front-end's kernel placement defines it: its constexpr constants,
    evaluated in order, each from numbers and the constants before it (the
    file is the project's own)."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise WrapError(f"cannot read the kernel placement {path!r}: {e.strerror}") from None
    values = {}
    for name, expression in re.findall(r"^constexpr uint32_t (\w+) = ([^;]+);", text, re.M):
        value = constant_expression(expression, values)
        if value is not None:
            values[name] = value
    if UEFI_KERNEL_ROOM_NAME not in values:
        raise WrapError(f"{path} defines no {UEFI_KERNEL_ROOM_NAME}")
    return values[UEFI_KERNEL_ROOM_NAME]


def run(cmd, **kw):
    try:
        return subprocess.run(cmd, check=True, capture_output=True, **kw)
    except FileNotFoundError as e:
        raise WrapError(f"cannot run {cmd[0]}: {e.strerror}") from None
    except subprocess.CalledProcessError as e:
        msg = (e.stderr or b"").decode(errors="replace").strip()
        raise WrapError(f"{os.path.basename(cmd[0])} failed:\n{msg}") from None


def read_kernel(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise WrapError(f"kernel file {path!r} does not exist") from None
    except IsADirectoryError:
        raise WrapError(f"kernel file {path!r} is a directory") from None
    except OSError as e:
        raise WrapError(f"cannot read kernel file {path!r}: {e.strerror}") from None
    if not data:
        raise WrapError(f"kernel file {path!r} is empty")
    if len(data) > 0xFFFFFFFF:
        raise WrapError(f"kernel file {path!r} is larger than 4 GiB")
    return data


def open_output(path: str):
    """Creates the temporary file that becomes the image, beside it, so that
    an unwritable destination is found before any work and the final rename
    cannot leave a partial image."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise WrapError(f"output {path!r} is a directory")
    try:
        fd, tmp = tempfile.mkstemp(prefix=".orvik-wrap-", dir=directory)
    except OSError as e:
        raise WrapError(f"cannot write the image to {path!r}: {e.strerror}") from None
    os.close(fd)
    return tmp


def check_relocations(elf: str, readelf: str, nm: str):
    """The image is linked position-independent. The only words that may
    need relocating are the ten of image_address_table, which the start-up
    path corrects itself; anything else would hold a link-time address at
    run time."""
    table = None
    for line in run([nm, elf]).stdout.decode().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "image_address_table":
            table = int(parts[0], 16)
    if table is None:
        raise WrapError("the image has no image_address_table")
    allowed = {table + 4 * i for i in range(ADDRESS_TABLE_WORDS)}
    bad = []
    out = run([readelf, "-rW", elf]).stdout.decode()
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]{8})\s+[0-9a-f]{8}\s+(\S+)", line)
        if not m:
            continue
        offset, kind = int(m.group(1), 16), m.group(2)
        if kind != "R_ARM_RELATIVE" or offset not in allowed:
            bad.append(line.strip())
    if bad:
        raise WrapError("the image needs dynamic relocations outside image_address_table "
                        "(a pointer stored in static data?):\n  " + "\n  ".join(bad))


def wrap(args) -> int:
    with open(args.inputs) as f:
        inputs = json.load(f)
    prefix = inputs["tool_prefix"]
    objects = [p for p in inputs["objects"].split(";") if p]
    libraries = [p for p in inputs["libraries"].split(";") if p]
    code_flags = [f for f in inputs["code_flags"].split(";") if f]
    for p in objects + libraries + [inputs["linker_script"]]:
        if not os.path.exists(p):
            raise WrapError(f"{p} is missing: build the image parts first "
                            "(cmake --build --preset image)")

    kernel = read_kernel(args.kernel)
    tmp_out = open_output(args.out)
    work = tempfile.mkdtemp(prefix="orvik-wrap-")
    try:
        room = uefi_kernel_room()
        if len(kernel) > room:
            print(f"warning: the kernel is {len(kernel)} bytes, more than the "
                  f"{room} bytes that the UEFI road reserves for it: "
                  "this image boots from a conventional boot loader only; "
                  "the UEFI road cannot boot it and returns to the firmware with an error",
                  file=sys.stderr)

        stream = run(XZ_COMMAND, input=kernel).stdout
        xz_path = os.path.join(work, "kernel.xz")
        with open(xz_path, "wb") as f:
            f.write(stream)

        payload_s = os.path.join(work, "payload.S")
        with open(payload_s, "w") as f:
            f.write(
                '\t.section .payload, "a"\n'
                "\t.global payload_start, unpacked_size_word, payload_end\n"
                "\t.hidden payload_start, unpacked_size_word, payload_end\n"
                "payload_start:\n"
                f'\t.incbin "{xz_path}"\n'
                "unpacked_size_word:\n"
                "\t.byte " + ", ".join(str(b) for b in struct.pack("<I", len(kernel))) + "\n"
                "payload_end:\n")
        payload_o = os.path.join(work, "payload.o")
        run([prefix + "gcc", *inputs["assembler_flags"].split(), "-c", payload_s, "-o", payload_o])

        elf = os.path.join(work, "image.elf")
        linker_options = ["-pie", "--no-dynamic-linker", "-z", "max-page-size=0x1000",
                          "-z", "noexecstack", "--hash-style=sysv", "--gc-sections",
                          "--no-undefined", "--no-warn-rwx-segments",
                          f"--defsym=__kernel_extra_size={args.extra_size}",
                          "-T", inputs["linker_script"], "-Map", elf + ".map"]
        # The compiler driver runs the link, so that the libraries compiled
        # for link-time optimisation are compiled there, with the image's
        # own code flags; it adds no start files and no libraries.
        run([prefix + "gcc", *code_flags, "-flto", "-nostdlib", "-nostartfiles",
             *("-Wl," + o for o in linker_options), "-o", elf,
             *objects, payload_o, "-Wl,--start-group", *libraries, "-Wl,--end-group"])
        check_relocations(elf, prefix + "readelf", prefix + "nm")

        binary = os.path.join(work, "image.bin")
        run([prefix + "objcopy", "-O", "binary", "-j", ".head", "-j", ".text", "-j", ".data",
             elf, binary])
        with open(binary, "rb") as f:
            image = f.read()
        (image_end,) = struct.unpack_from("<I", image, 0x2C)
        if image_end != len(image):
            raise WrapError(f"internal error: the file is {len(image)} bytes, "
                            f"the header says {image_end}")

        shutil.copyfile(binary, tmp_out)
        # mkstemp made the file private; an image is an ordinary file.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp_out, 0o666 & ~umask)
        if args.keep_elf:
            shutil.copyfile(elf, args.out + ".elf")
        os.replace(tmp_out, args.out)
        tmp_out = None
        if not args.quiet:
            print(f"{args.out}: {len(image)} bytes, kernel {len(kernel)} bytes, "
                  f"stream {len(stream)} bytes, overhead {len(image) - len(stream) - 4} bytes")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if tmp_out and os.path.exists(tmp_out):
            os.unlink(tmp_out)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Wrap a kernel file into an Orvik boot image.")
    p.add_argument("--kernel", required=True, help="the kernel file (raw binary, entered at its first byte)")
    p.add_argument("--out", required=True, help="the image file to write")
    p.add_argument("--build-dir", default=None,
                   help="the image build directory (default: build/image beside this script's project)")
    p.add_argument("--inputs", default=None, help="link description (default: BUILD_DIR/image/link-inputs.json)")
    p.add_argument("--extra-size", type=lambda s: int(s, 0), default=0,
                   help="memory the kernel needs past its unpacked bytes (zero-initialised data), "
                        "recorded for boot loaders in the extension table (default 0)")
    p.add_argument("--keep-elf", action="store_true", help="also write OUT.elf, the linked image with symbols")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args(argv)
    if args.inputs is None:
        build = args.build_dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "image")
        args.inputs = os.path.join(build, "image", "link-inputs.json")
    if not os.path.exists(args.inputs):
        print(f"wrap: {args.inputs} is missing: configure and build the image parts first "
              "(cmake --preset image && cmake --build --preset image)", file=sys.stderr)
        return 2
    if not 0 <= args.extra_size <= 0xFFFFFFFF:
        print("wrap: --extra-size must fit in 32 bits", file=sys.stderr)
        return 2
    try:
        return wrap(args)
    except WrapError as e:
        print(f"wrap: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
