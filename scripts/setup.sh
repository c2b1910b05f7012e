#!/usr/bin/env bash
# Installs what this project needs on a Debian 12 machine. Idempotent: a
# machine that has everything gets no apt-get call at all.
set -euo pipefail

packages=(
  # cross toolchain for the image and the bare-metal ARM unit tests
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi
  # host build and unit tests
  g++ cmake ninja-build googletest
  # whole-image boots
  qemu-system-arm qemu-efi-arm mtools dosfstools
  # Secure Boot boots: test keys, signed lists, image signing and its check
  openssl efitools sbsigntool
  # U-Boot boots: the boot loader for QEMU's virt machine, mkimage for its
  # boot script, a software TPM behind its TCG2 protocol
  u-boot-qemu u-boot-tools swtpm
  # payloads, oracles, device trees
  xz-utils liblzma-dev device-tree-compiler libfdt-dev
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
  # benchmark instruction counts
  valgrind
  # helpers used by scripts
  python3 binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
