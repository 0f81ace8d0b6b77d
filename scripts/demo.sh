#!/bin/bash
# Sets the machine up, builds mebrikd and runs the live demonstration: in the
# test guest, or directly where this host has SocketCAN and vcan0 up.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target mebrikd trelvo_cli >/dev/null
export MEBRIK_BUILD_DIR="$ROOT/build"

if ip link show vcan0 2>/dev/null | grep -q UP; then
  exec tests/guest/demo-inside.sh
fi
echo "(this host has no vcan0: running the demonstration in a user-mode Linux guest)"
MEBRIK_REQUIRE_GUEST=1 exec tests/guest/run-in-guest.sh tests/guest/demo-inside.sh
