#!/bin/bash
# Installs every Debian package that building, running and testing mebrikd
# needs. Safe to run again: packages already present are left alone.
#
#   scripts/setup.sh           # building, running and testing (what CI needs)
#   scripts/setup.sh --bench   # also the bench's qemu guest (bench/README.md)
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libfastrtps-dev libfastcdr-dev fastdds-tools
  cyclonedds-dev cyclonedds-tools
  user-mode-linux can-utils python3 python3-can python3-dev pybind11-dev python3-matplotlib
  iproute2 kmod util-linux procps openssl strace
  libsystemd-dev pkg-config systemd udev
  dpkg-dev fakeroot lintian man-db debhelper
  libmicrohttpd-dev prometheus
)
# The bench's qemu guest (tests/guest/run-in-qemu.sh): the emulator, Debian's
# kernel and its modules, and a static busybox for the guest's first stage.
if [ "${1:-}" = --bench ]; then
  PACKAGES+=(qemu-system-x86 linux-image-amd64 busybox-static cpio zstd)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
updated=0
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Debian packages' build-dependencies, as debian/control lists them.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if ! (cd "$ROOT" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  echo "setup: installing the build-dependencies of debian/control"
  [ "$updated" = 1 ] || $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -q --no-install-recommends "$ROOT"
fi
