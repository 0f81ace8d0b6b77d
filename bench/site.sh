#!/bin/bash
# The site figures for N gateways, both discovery modes, in one guest boot
# (bench/site.py; the rig is tests/harness/site.py).
#
#   bash bench/site.sh N [BUILD_DIR]
#
# Prints site.py's "M" lines. MEBRIK_SITE_ARGS="FIRST_S MINUTE_S [MODES]"
# passes site.py's other arguments (e.g. "30 60 server"). BUILD_DIR
# (default build-bench) must hold mebrikd and bench/site_peer. The guest
# gets 64 MB per gateway and peer pair above 512 MB unless MEBRIK_GUEST_MEM
# says otherwise.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
N="${1:?usage: bench/site.sh N [BUILD_DIR]}"
BUILD="$(cd "${2:-$ROOT/build-bench}" && pwd)"
export MEBRIK_GUEST_MEM="${MEBRIK_GUEST_MEM:-$((512 + 64 * N))M}"
export MEBRIK_GUEST_TIMEOUT="${MEBRIK_GUEST_TIMEOUT:-$((900 + 30 * N))}"
export MEBRIK_BUILD_DIR="$BUILD" MEBRIK_SOURCE_DIR="$ROOT" PYTHONPATH="$ROOT/tests" PYTHONDONTWRITEBYTECODE=1
# shellcheck disable=SC2086  # the arguments, split
exec "$ROOT/tests/guest/run-in-guest.sh" /usr/bin/python3 "$ROOT/bench/site.py" "$N" ${MEBRIK_SITE_ARGS:-}
