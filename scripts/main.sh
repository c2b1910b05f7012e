#!/usr/bin/env bash
# The main job: set up the machine, build the image around the test kernel,
# show its layout and boot it in QEMU by both roads, printing what the test
# kernel received:
#   1. the conventional road: QEMU's own loader (-kernel) on virt/cortex-a15;
#   2. the UEFI road: the 32-bit ARM UEFI firmware (AAVMF) starts the same
#      file as an EFI application, with a command line and an initial RAM
#      disk.
# Exits non-zero when either boot does not end in the kernel's pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset image >/dev/null
cmake --build --preset image
image=build/image/tests/boot/images/small.img
python3 image/show_layout.py "$image"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
overall=0

# boot NAME QEMU-ARGS...: one bounded run; prints the serial log (the UEFI
# front-end's messages) and the kernel's report (semihosting).
boot() {
  local name=$1; shift
  local status=0
  : > "$work/serial.txt"; : > "$work/report.txt"
  timeout 90 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nographic -monitor none -nic none \
    -serial "file:$work/serial.txt" \
    -chardev "file,id=semi,path=$work/report.txt" \
    -semihosting-config enable=on,target=native,chardev=semi \
    "$@" </dev/null || status=$?
  if [ -s "$work/serial.txt" ]; then
    echo "--- serial console"
    # The firmware's screen-control sequences are left out.
    sed -e 's/\x1b\[[0-9;=]*[A-Za-z]//g' "$work/serial.txt" | tr -d '\r'
  fi
  echo "--- what the kernel received"
  cat "$work/report.txt" 2>/dev/null || true
  case $status in
    0) echo "=== $name: the kernel was entered and reports pass" ;;
    124) echo "=== $name: time-out, the kernel did not finish"; overall=1 ;;
    *) echo "=== $name: the kernel reports failure (status $status)"; overall=1 ;;
  esac
}

echo
echo "=== conventional road: qemu-system-arm -M virt -cpu cortex-a15 -kernel $image"
boot "conventional road" -kernel "$image"

echo
echo "=== UEFI road: AAVMF firmware, -kernel $image -append ... -initrd ..."
printf 'Orvik initial RAM disk\n' > "$work/initrd.img"
boot "UEFI road" \
  -drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd \
  -drive if=pflash,format=raw,snapshot=on,file=/usr/share/AAVMF/AAVMF32_VARS.fd \
  -device virtio-rng-pci \
  -kernel "$image" -append "console=ttyAMA0 root=/dev/vda" -initrd "$work/initrd.img"
exit $overall
