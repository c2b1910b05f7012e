#!/usr/bin/env bash
# The boot cost of the 20 MiB test kernel on the conventional road: the
# image booted by QEMU's -kernel loader under -icount shift=0,sleep=off,
# where virtual time advances one nanosecond per guest instruction (the
# virtual counter ticks at its frequency, 62.5 MHz: one tick in 16
# instructions). The test kernel reads the counter at its first instruction (xz_bench_arm checks this way of
# counting on a loop of known length); the bare test kernel started the same
# way gives what QEMU's own boot code runs before the image; a TCG plugin's
# counts, which must agree with the counter, split the image's share into
# decoding and the rest (bench/boot_cost.py).
#
# Usage: bench/run-boot-bench.sh IMAGE_BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$build/bench/boot
mkdir -p "$work"
cmake --build "$build" --target orvik_boot_image_large orvik_test_kernels >/dev/null
image=$build/tests/boot/images/large.img
kernel=$build/tests/kernel/test-kernel-large.bin
plugin=$work/insn_count_plugin.so
cc -O2 -Wall -shared -fPIC -o "$plugin" "$here/insn_count_plugin.c"

boot() {  # FILE -> the test kernel's report in $work/report.txt, counts in $work/counts.txt
  rm -f "$work/report.txt"
  timeout 300 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -icount shift=0,sleep=off \
    -nographic -monitor none -serial none -nic none \
    -chardev "file,id=semi,path=$work/report.txt" \
    -semihosting-config enable=on,target=native,chardev=semi,arg=orvik-test-kernel \
    -plugin "$plugin,out=$work/counts.txt" -kernel "$1" >/dev/null
  grep -q '^result=pass' "$work/report.txt" || { echo "run-boot-bench: the test kernel did not pass" >&2; exit 1; }
  # Ticks of the counter to instructions: one nanosecond of virtual time each.
  python3 -c 'import re, sys; m = re.search(r"entry_count=(\w+) counter_frequency=(\d+)", open(sys.argv[1]).read()); print(int(m.group(1), 16) * 10**9 // int(m.group(2)))' "$work/report.txt"
}
stub=$(boot "$kernel")
entry=$(boot "$image")
python3 "$here/boot_cost.py" "$image.elf" "$work/counts.txt" "$entry" "$stub"
