#!/usr/bin/env bash
# Runs a bare-metal ARM test program in qemu-system-arm with semihosting.
# Usage: run-arm-test.sh TIMEOUT PROGRAM [ARGS...]
# The program's arguments travel through the semihosting command line; its
# exit status comes back as QEMU's.
set -u
limit=$1; prog=$2; shift 2
cfg="enable=on,target=native,arg=$(basename "$prog")"
for a in "$@"; do
  cfg+=",arg=${a//,/,,}"
done
exec timeout --foreground -k 5 "$limit" qemu-system-arm -M virt -cpu cortex-a15 -m 1024 \
  -nographic -monitor none -serial none -nic none \
  -semihosting-config "$cfg" -kernel "$prog"
