#!/usr/bin/env bash
# Wraps any kernel file into an Orvik boot image:
#   scripts/wrap-kernel.sh KERNEL IMAGE [--extra-size N]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: $0 KERNEL IMAGE [--extra-size N]" >&2
  exit 2
fi
kernel=$1; out=$2; shift 2
bash "$here/scripts/setup.sh"
(cd "$here" && cmake --preset image >/dev/null && cmake --build --preset image --target orvik_image_parts >/dev/null)
python3 "$here/image/wrap.py" --build-dir "$here/build/image" --kernel "$kernel" --out "$out" "$@"
