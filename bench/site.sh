#!/bin/bash
# The site figures for N gateways, both discovery modes, in one guest boot
# (bench/site.py; the rig is tests/harness/site.py).
#
#   bash bench/site.sh N [BUILD_DIR]
#
# Prints site.py's "M" lines. MEBRIK_SITE_ARGS="FIRST_S MINUTE_S [MODES]"
# passes site.py's other arguments (e.g. "30 60 server"). BUILD_DIR
# (default build-bench) must hold mebrikd, trelvo/trelvo and bench/site_peer.
#
# MEBRIK_SITE_GUEST chooses the guest:
#   uml   (default) user-mode Linux, one CPU (tests/guest/run-in-guest.sh):
#         64 MB per gateway and peer pair above 512 MB.
#   qemu  qemu with Debian's kernel (tests/guest/run-in-qemu.sh) and
#         MEBRIK_GUEST_CPUS vCPUs (default here 6, the most it may have):
#         64 MB per pair above 1 GB. Needs `scripts/setup.sh --bench`.
# MEBRIK_GUEST_MEM and MEBRIK_GUEST_TIMEOUT override either's defaults.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
N="${1:?usage: bench/site.sh N [BUILD_DIR]}"
BUILD="$(cd "${2:-$ROOT/build-bench}" && pwd)"
case "${MEBRIK_SITE_GUEST:-uml}" in
  uml)
    RUNNER="$ROOT/tests/guest/run-in-guest.sh"
    export MEBRIK_GUEST_MEM="${MEBRIK_GUEST_MEM:-$((512 + 64 * N))M}" ;;
  qemu)
    RUNNER="$ROOT/tests/guest/run-in-qemu.sh"
    export MEBRIK_GUEST_CPUS="${MEBRIK_GUEST_CPUS:-6}"
    export MEBRIK_GUEST_MEM="${MEBRIK_GUEST_MEM:-$((1024 + 64 * N))M}" ;;
  *)
    echo "site.sh: MEBRIK_SITE_GUEST=${MEBRIK_SITE_GUEST}: uml or qemu" >&2
    exit 2 ;;
esac
export MEBRIK_GUEST_TIMEOUT="${MEBRIK_GUEST_TIMEOUT:-$((900 + 30 * N))}"
export MEBRIK_BUILD_DIR="$BUILD" MEBRIK_SOURCE_DIR="$ROOT" PYTHONPATH="$ROOT/tests" PYTHONDONTWRITEBYTECODE=1
# shellcheck disable=SC2086  # the arguments, split
exec "$RUNNER" /usr/bin/python3 "$ROOT/bench/site.py" "$N" ${MEBRIK_SITE_ARGS:-}
