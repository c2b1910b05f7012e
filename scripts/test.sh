#!/usr/bin/env bash
# Every test of the project: set up the machine, then build and run the
# image build's tests (layout, boots), the host unit tests and fuzzers, and
# the same unit tests as bare-metal ARM programs in QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
for preset in image host arm; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -k 0 || { status=1; continue; }
  ctest --preset "$preset" || status=1
done
exit $status
