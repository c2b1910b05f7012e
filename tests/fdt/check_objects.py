#!/usr/bin/env python3
"""Checks the device-tree library's objects as the image build makes them.

The read side runs before the image's address table is corrected, the write
side under UEFI firmware that applies no relocations. So the objects must
hold:
  - no data at all: no writable allocated section with bytes in it (.data,
    .bss and the like), no constructors, no GOT;
  - only relocations that the static link resolves relative to the program
    counter in the loaded sections (calls, branches, PC-relative words): a
    pointer-sized absolute word would become a dynamic relocation;
  - no undefined symbol but the image runtime's own routines;
  - a stack bound: no recursion, every frame of static size, and the
    deepest chain from each public function within its limit.

Usage: check_objects.py --tool-prefix P --library LIB.a --runtime RT.a
                        --stack-usage-dir DIR
"""
import argparse
import glob
import os
import re
import subprocess
import sys

PC_RELATIVE = {"R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_REL32", "R_ARM_PREL31",
               "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL", "R_ARM_V4BX", "R_ARM_NONE"}
# Deepest stack (bytes) allowed from each public function, callees included.
READ_LIMIT = 256
WRITE_LIMIT = 512
READ_FUNCTIONS = {"fdt_check_header", "fdt_path_offset", "fdt_subnode_offset", "fdt_next_node",
                  "fdt_getprop", "fdt_num_mem_rsv"}
WRITE_FUNCTIONS = {"fdt_create_empty_tree", "fdt_open_into", "fdt_add_subnode", "fdt_setprop",
                   "fdt_setprop_inplace", "fdt_del_mem_rsv", "fdt_pack"}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def members(readelf_output):
    """Splits readelf output of an archive into (member, text) pairs."""
    parts = re.split(r"^File: (.*)$", readelf_output, flags=re.M)
    return [(parts[i].strip(), parts[i + 1]) for i in range(1, len(parts) - 1, 2)]


def check_sections(prefix, library):
    for member, text in members(run(prefix + "readelf", "-S", "-W", library)):
        for line in text.splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+\S+\s+\S+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
            if not m:
                continue
            name, kind, size, flags = m.group(1), m.group(2), int(m.group(3), 16), m.group(4)
            if "A" in flags and "W" in flags and size > 0:
                fail(f"{member}: writable data section {name} ({size} bytes)")
            if name.startswith((".init_array", ".ctors", ".got", ".data.rel")):
                fail(f"{member}: section {name}")
            if kind == "REL" or kind == "RELA":
                target = name[4:] if name.startswith(".rel.") else name[5:]
                if target.startswith((".rodata", ".data")):
                    fail(f"{member}: relocations in {target} (a table of addresses)")


def check_relocations(prefix, library):
    count = 0
    for member, text in members(run(prefix + "readelf", "-r", "-W", library)):
        section = None
        for line in text.splitlines():
            m = re.match(r"Relocation section '([^']+)'", line)
            if m:
                section = m.group(1)
                continue
            fields = line.split()
            if section is None or len(fields) < 3 or not fields[2].startswith("R_ARM"):
                continue
            target = section[4:] if section.startswith(".rel.") else section
            if target.startswith((".debug", ".ARM.attributes", ".comment")):
                continue  # not loaded
            count += 1
            if fields[2] not in PC_RELATIVE:
                fail(f"{member}: {fields[2]} in {target} against {fields[-1]}")
    print(f"relocations in loaded sections: {count}")


def defined_symbols(prefix, archive):
    out = run(prefix + "nm", "--defined-only", archive)
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) == 3}


def check_undefined(prefix, library, runtime):
    own = defined_symbols(prefix, library)
    allowed = defined_symbols(prefix, runtime)
    for line in run(prefix + "nm", "-u", library).splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == "U" and fields[1] not in own and fields[1] not in allowed:
            fail(f"call outside the library and the runtime: {fields[1]}")


def leaf_frames(prefix, runtime, names):
    """Stack used by the runtime routines that the library calls, read from
    their code: each must be a leaf; its frame is its pushes and sp drops."""
    frames = {}
    text = run(prefix + "objdump", "-d", "--no-show-raw-insn", runtime)
    for name in names:
        m = re.search(r"^[0-9a-f]+ <" + re.escape(name) + r">:\n(.*?)(?=^\S|\Z)", text, flags=re.M | re.S)
        if not m:
            fail(f"runtime routine {name} not found")
            continue
        body = m.group(1)
        if re.search(r"\sbl[x]?\s", body):
            fail(f"runtime routine {name} calls further")
        frame = 0
        for push in re.findall(r"\spush\s+\{([^}]*)\}", body):
            frame += 4 * len(push.split(","))
        for drop in re.findall(r"\ssub\s+sp, sp, #(\d+)", body):
            frame += int(drop)
        frames[name] = frame
    return frames


def check_stack(prefix, ci_dir, runtime):
    frames, edges, labels = {}, {}, {}
    files = glob.glob(os.path.join(ci_dir, "**", "*.ci"), recursive=True)
    if not files:
        fail(f"no call-graph files under {ci_dir}")
        return
    for path in files:
        text = open(path).read()
        for title, label in re.findall(r'node: \{ title: "([^"]+)" label: "([^"]+)"', text):
            m = re.search(r"\\n(\d+) bytes \((\w+)\)", label)
            if m:
                frames[title] = int(m.group(1))
                labels[title] = label.split("\\n")[0]
                if m.group(2) != "static":
                    fail(f"{labels[title]}: frame of {m.group(2)} size")
            else:
                frames.setdefault(title, None)  # defined elsewhere
        for source, target in re.findall(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            edges.setdefault(source, set()).add(target)
    external = sorted(name for name, frame in frames.items() if frame is None)
    frames.update(leaf_frames(prefix, runtime, external))

    depth = {}

    def deepest(name, path):
        if name in path:
            fail("recursion: " + " -> ".join(path + [name]))
            return 0
        if name not in depth:
            below = [deepest(callee, path + [name]) for callee in edges.get(name, ())]
            depth[name] = (frames.get(name) or 0) + max(below, default=0)
        return depth[name]

    for name in sorted(READ_FUNCTIONS | WRITE_FUNCTIONS):
        if name not in frames:
            fail(f"{name} not in the call graph")
            continue
        used = deepest(name, [])
        limit = READ_LIMIT if name in READ_FUNCTIONS else WRITE_LIMIT
        print(f"stack of {name}: {used} bytes (limit {limit})")
        if used > limit:
            fail(f"{name} needs {used} bytes of stack, more than {limit}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool-prefix", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--stack-usage-dir", required=True)
    args = parser.parse_args()
    check_sections(args.tool_prefix, args.library)
    check_relocations(args.tool_prefix, args.library)
    check_undefined(args.tool_prefix, args.library, args.runtime)
    check_stack(args.tool_prefix, args.stack_usage_dir, args.runtime)
    if failures:
        print(f"{len(failures)} problem(s)")
        return 1
    print("device-tree library objects: no data, relative relocations only, bounded stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
