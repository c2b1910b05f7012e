#!/usr/bin/env bash
# Makes a kernel-sized payload: SIZE bytes (default 20 MiB) of real ARM-state
# machine code (the .text sections of Debian armel libraries), compressed as
# the image carries its kernel: check CRC32, the ARM filter, LZMA2 with a
# 32 MiB dictionary, the strongest preset.
#
# Usage: bench/make-payload.sh OUTDIR [SIZE]
# Leaves OUTDIR/payload.raw and OUTDIR/payload.xz.
set -euo pipefail
out=$1
size=${2:-20971520}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
raw="$out/payload.raw"
: >"$raw.tmp"
while read -r lib; do
  arm-none-eabi-objcopy -O binary --only-section=.text "$lib" "$out/text.tmp" 2>/dev/null || continue
  cat "$out/text.tmp" >>"$raw.tmp"
  [ "$(stat -c %s "$raw.tmp")" -ge "$size" ] && break
done < <("$here/../scripts/fetch-armel-code.sh" "$out/armel")
rm -f "$out/text.tmp"
if [ "$(stat -c %s "$raw.tmp")" -lt "$size" ]; then
  echo "make-payload: not enough ARM code" >&2
  exit 1
fi
head -c "$size" "$raw.tmp" >"$raw"
rm -f "$raw.tmp"
xz -c -T1 --arm --lzma2=preset=9e,dict=32MiB -C crc32 "$raw" >"$out/payload.xz"
