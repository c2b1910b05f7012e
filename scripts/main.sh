#!/usr/bin/env bash
# The main job: set up the machine, build the image around the test kernel,
# show its layout and boot it in QEMU by the conventional road (QEMU's own
# loader, -kernel), printing the test kernel's report. Exits with the
# kernel's verdict: 0 when it found the hand-off as it must be.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset image >/dev/null
cmake --build --preset image
image=build/image/tests/boot/images/small.img
python3 image/show_layout.py "$image"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "=== booting $image: qemu-system-arm -M virt -cpu cortex-a15 -kernel"
status=0
timeout 30 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nographic -monitor none -nic none \
  -serial "file:$work/serial.txt" \
  -chardev "file,id=semi,path=$work/report.txt" \
  -semihosting-config enable=on,target=native,chardev=semi \
  -kernel "$image" </dev/null || status=$?
cat "$work/report.txt" 2>/dev/null || true
case $status in
  0) echo "=== the kernel was entered and reports pass" ;;
  124) echo "=== time-out: the kernel did not finish" ;;
  *) echo "=== the kernel reports failure (status $status)" ;;
esac
exit $status
