#!/usr/bin/env bash
# Makes the benchmark's three kernel-sized payloads, SIZE bytes each (default
# 20 MiB), compressed as the image carries its kernel (check CRC32, LZMA2 with
# a 32 MiB dictionary, the strongest preset):
#   arm   real ARM-state machine code (the .text sections of Debian armel
#         libraries), with the ARM branch converter, as the image's kernel
#   text  Python source text (the standard library of the machine's Python)
#   x86   x86-64 machine code (the .text sections of the machine's shared
#         libraries), without a branch converter
#
# Usage: bench/make-payload.sh OUTDIR [SIZE]
# Leaves OUTDIR/payload-KIND.raw and OUTDIR/payload-KIND.xz for each kind.
set -euo pipefail
out=$1
size=${2:-20971520}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

# Concatenates what "emit" prints for each path read from stdin until SIZE
# bytes are there; leaves exactly SIZE bytes in $1.
gather() {
  local dest=$1 emit=$2 path
  : >"$dest.tmp"
  while read -r path; do
    "$emit" "$path" >>"$dest.tmp" 2>/dev/null || continue
    [ "$(stat -c %s "$dest.tmp")" -ge "$size" ] && break
  done
  if [ "$(stat -c %s "$dest.tmp")" -lt "$size" ]; then
    echo "make-payload: not enough input for $dest" >&2
    exit 1
  fi
  head -c "$size" "$dest.tmp" >"$dest"
  rm -f "$dest.tmp"
}
arm_text() { arm-none-eabi-objcopy -O binary --only-section=.text "$1" "$out/section.tmp" && cat "$out/section.tmp"; }
host_text() { objcopy -O binary --only-section=.text "$1" "$out/section.tmp" && cat "$out/section.tmp"; }

"$here/../scripts/fetch-armel-code.sh" "$out/armel" | gather "$out/payload-arm.raw" arm_text
find /usr/lib/python3* -name '*.py' | LC_ALL=C sort | gather "$out/payload-text.raw" cat
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f | LC_ALL=C sort | gather "$out/payload-x86.raw" host_text
rm -f "$out/section.tmp"

lzma2=--lzma2=preset=9e,dict=32MiB
xz -c -T1 --arm "$lzma2" -C crc32 "$out/payload-arm.raw" >"$out/payload-arm.xz"
xz -c -T1 "$lzma2" -C crc32 "$out/payload-text.raw" >"$out/payload-text.xz"
xz -c -T1 "$lzma2" -C crc32 "$out/payload-x86.raw" >"$out/payload-x86.xz"
