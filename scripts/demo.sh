#!/bin/bash
# Sets the machine up, builds mebrikd and runs the live demonstration: in the
# test guest, or directly where this host has SocketCAN and vcan0 up.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
echo "demo: configuring the build in build/"
cmake -S . -B build >/dev/null
# What the demonstration runs, and the Python module for the peers of
# examples/ (PYTHONPATH=build/python), one step at a time, each said first.
build() {
  echo "demo: building $2"
  cmake --build build -j"$(nproc)" --target "$1" >/dev/null
}
build mebrikd "mebrikd and libtrelvo (about 30 s; minutes on a cold machine)"
build trelvo_cli "the trelvo tool"
build trelvo_python "the Python module trelvo, in build/python"
export MEBRIK_BUILD_DIR="$ROOT/build"

if ip link show vcan0 2>/dev/null | grep -q UP; then
  exec tests/guest/demo-inside.sh
fi
echo "(this host has no vcan0: running the demonstration in a user-mode Linux guest)"
MEBRIK_REQUIRE_GUEST=1 exec tests/guest/run-in-guest.sh tests/guest/demo-inside.sh
