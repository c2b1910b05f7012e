#!/usr/bin/env bash
# Instructions per output byte of the decoder on 32-bit ARM, at -Os and -O2.
# Usage: bench/run-arm-bench.sh ARM_BUILD_DIR PAYLOAD.xz
set -euo pipefail
build=$1
payload=$(realpath "$2")
size=$(xz --robot -l "$payload" | awk '$1 == "totals" {print $5}')
cmake --build "$build" --target xz_bench_arm_Os xz_bench_arm_O2 >/dev/null
for level in Os O2; do
  prog="$build/bench/xz_bench_arm_$level"
  timeout 600 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -icount shift=0 \
    -nographic -monitor none -serial none -nic none \
    -semihosting-config "enable=on,target=native,arg=xz_bench_arm_$level,arg=$payload,arg=$size" \
    -kernel "$prog"
done
