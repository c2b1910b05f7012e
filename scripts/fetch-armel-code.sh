#!/usr/bin/env bash
# Fetches real ARM-state (A32) machine code: the shared libraries of a few
# Debian armel packages (armel is built for ARM state; armhf is Thumb-2, on
# which the ARM branch converter gains nothing).
#
# Usage: scripts/fetch-armel-code.sh OUTDIR
#
# Leaves the packages' .so files under OUTDIR and prints their paths, one per
# line, and nothing else on stdout (progress goes to stderr). Idempotent: a
# second run downloads and unpacks nothing and prints the same list. Nothing
# here is meant to be committed; OUTDIR belongs in the build tree.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out/debs" "$out/root"
out=$(cd "$out" && pwd)

# Packages of Debian 12 whose libraries together hold well over 20 MiB of code.
packages=(libc6 libstdc++6 libssl3 libsqlite3-0 libpython3.11 libqt5core5a libgnutls30 libxml2
  libgtk-3-0 libglib2.0-0 libpoppler126)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# Several builds may run this at once: one at a time through apt and dpkg.
exec 9>"$out/.lock"
flock 9

have_all() {
  local p
  for p in "${packages[@]}"; do
    compgen -G "$out/debs/${p}_*_armel.deb" >/dev/null || return 1
  done
}

if ! have_all; then
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    echo "fetch-armel-code: adding the armel architecture" >&2
    $sudo_cmd dpkg --add-architecture armel
  fi
  # The armel package lists appear only after an update.
  if ! apt-cache show libc6:armel >/dev/null 2>&1; then
    echo "fetch-armel-code: apt-get update" >&2
    (
      # apt's own lock is shared with other users of the machine: wait for it.
      exec 9>&-
      $sudo_cmd apt-get update -qq -o DPkg::Lock::Timeout=300 >&2
    )
  fi
  for p in "${packages[@]}"; do
    if ! compgen -G "$out/debs/${p}_*_armel.deb" >/dev/null; then
      echo "fetch-armel-code: downloading $p:armel" >&2
      (cd "$out/debs" && apt-get download -qq "$p:armel" >&2)
    fi
  done
fi

for deb in "$out"/debs/*_armel.deb; do
  stamp="$out/root/.$(basename "$deb").done"
  if [ ! -e "$stamp" ]; then
    dpkg-deb -x "$deb" "$out/root"
    touch "$stamp"
  fi
done

# Real files only (the packages also carry symbolic links to them), sorted so
# that every run prints the same list.
find "$out/root" -type f -name '*.so*' ! -name '*.py' | LC_ALL=C sort
