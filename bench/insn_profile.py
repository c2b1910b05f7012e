#!/usr/bin/env python3
"""Guest instructions by function (or by instruction) from the counts of
bench/insn_count_plugin.c.

Usage: insn_profile.py COUNTS ELF [--offset N] [--per N] [--annotate FUNCTION]

--offset: what to subtract from a run-time address to get the ELF's (an
image runs wherever it was placed); --per: divide the counts by N (output
bytes); --annotate: the function's disassembly with each instruction's count.
"""
import argparse
import bisect
import collections
import subprocess


def functions(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", "-C", "--defined-only", elf], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and parts[2] in "tTwW":
            syms.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    syms.sort()
    return syms


def per_address(counts, offset):
    hits = collections.Counter()
    for line in open(counts):
        vaddr, insns, runs = line.split()
        start, n, runs = int(vaddr, 16) - offset, int(insns), int(runs)
        for i in range(n):
            hits[start + 4 * i] += runs
    return hits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("counts")
    ap.add_argument("elf")
    ap.add_argument("--offset", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--per", type=float, default=1.0)
    ap.add_argument("--annotate")
    a = ap.parse_args()
    syms = functions(a.elf)
    starts = [s[0] for s in syms]
    hits = per_address(a.counts, a.offset)
    total = sum(hits.values())
    if a.annotate:
        start, size = next((s, z) for s, z, n in syms if n.startswith(a.annotate))
        dis = subprocess.run(["arm-none-eabi-objdump", "-d", "--no-show-raw-insn", f"--start-address={start}",
                              f"--stop-address={start + size}", a.elf], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        for line in dis.splitlines():
            head = line.split(":", 1)[0].strip()
            try:
                addr = int(head, 16)
            except ValueError:
                print(line)
                continue
            print(f"{hits.get(addr, 0) / a.per:10.3f} {line}")
        return
    by_function = collections.Counter()
    for addr, n in hits.items():
        i = bisect.bisect_right(starts, addr) - 1
        # Past a function's size: its out-of-line part (the decoder's
        # normalisation lies in a second subsection after the function).
        name = syms[i][2] if i >= 0 else "?"
        by_function[name] += n
    print(f"{total / a.per:12.2f}  total")
    for name, n in by_function.most_common(25):
        print(f"{n / a.per:12.2f}  {name}")


if __name__ == "__main__":
    main()
