#!/bin/bash
# Soak run of mebrikd in the kernel-CAN test guest: steady traffic on the CAN
# bus and on the message bus for MINUTES (default 10), with mebrikd's resident
# memory and open descriptors sampled every 30 s (see tests/guest/soak.py).
#
#   bash scripts/soak.sh [MINUTES]
#
# Uses the build in $MEBRIK_BUILD_DIR (default: build/ of this tree; it needs
# mebrikd and trelvo/trelvo). Exits 0 when the run passed its checks.
set -euo pipefail

SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MINUTES="${1:-10}"
export MEBRIK_BUILD_DIR="${MEBRIK_BUILD_DIR:-$SRC/build}"
for p in mebrikd trelvo/trelvo; do
  if [ ! -x "$MEBRIK_BUILD_DIR/$p" ]; then
    echo "soak: $MEBRIK_BUILD_DIR/$p not found; build first (cmake -S . -B build && cmake --build build)" >&2
    exit 1
  fi
done
PY="$(command -v /usr/bin/python3 || command -v python3)"
# The tests' harness package (tests/harness), as CMake sets it for the tests.
export PYTHONPATH="$SRC/tests${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
# The whole guest run: the soak itself plus start-up and shut-down.
export MEBRIK_GUEST_TIMEOUT="${MEBRIK_GUEST_TIMEOUT:-$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 + 300 }')}"
export MEBRIK_REQUIRE_GUEST="${MEBRIK_REQUIRE_GUEST:-1}"
cd "$MEBRIK_BUILD_DIR"
exec "$SRC/tests/guest/run-in-guest.sh" "$PY" "$SRC/tests/guest/soak.py" "$MINUTES"
