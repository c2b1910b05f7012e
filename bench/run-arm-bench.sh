#!/usr/bin/env bash
# Instructions per output byte of the decoder on 32-bit ARM, at -O2 (as the
# image builds it) and -Os, for each payload given.
# Usage: bench/run-arm-bench.sh ARM_BUILD_DIR PAYLOAD.xz...
set -euo pipefail
build=$1
shift
cmake --build "$build" --target xz_bench_arm_Os xz_bench_arm_O2 >/dev/null
for file in "$@"; do
  payload=$(realpath "$file")
  size=$(xz --robot -l "$payload" | awk '$1 == "totals" {print $5}')
  for level in O2 Os; do
    prog="$build/bench/xz_bench_arm_$level"
    echo "$(basename "$payload"):"
    timeout 600 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -icount shift=0,sleep=off \
      -nographic -monitor none -serial none -nic none \
      -semihosting-config "enable=on,target=native,arg=xz_bench_arm_$level,arg=$payload,arg=$size" \
      -kernel "$prog"
  done
done
