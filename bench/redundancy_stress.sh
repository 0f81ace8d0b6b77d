#!/bin/bash
# Several kernel-CAN guests at once, all pinned to two CPUs, each running a
# case of tests/guest/redundancy_faults.py N times: the load under which a
# pair's timing faults show (a starved heartbeat thread, late replies). By
# hand, from the build tree:
#
#   bench/redundancy_stress.sh [GUESTS [RUNS [CASE [OUT]]]]
#
# Defaults: 3 guests, 7 runs, the case "starved", OUT a new directory under
# /var/tmp. CPUS (default 0,1) names the CPUs. Prints each guest's table row
# (runs, requests answered once/late/twice/never, commands forwarded
# once/late/twice and lost, takeovers, lease lapses, the longest time with
# nobody answering: the columns of redundancy_faults.py); each guest's whole
# output is in OUT/g<k>.log.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
GUESTS="${1:-3}" RUNS="${2:-7}" CASE="${3:-starved}"
OUT="${4:-$(mktemp -d /var/tmp/redundancy-stress.XXXXXX)}"
BUILD="${MEBRIK_BUILD_DIR:-$PWD}"
mkdir -p "$OUT"
export PYTHONPATH="$HERE/tests:$BUILD/python" PYTHONDONTWRITEBYTECODE=1 MEBRIK_BUILD_DIR="$BUILD" MEBRIK_SOURCE_DIR="$HERE"
for k in $(seq 1 "$GUESTS"); do
  taskset -c "${CPUS:-0,1}" "$HERE/tests/guest/run-in-guest.sh" /usr/bin/python3 \
    "$HERE/tests/guest/redundancy_faults.py" --runs "$RUNS" "$CASE" >"$OUT/g$k.log" 2>&1 &
done
wait
grep -h "^| $CASE " "$OUT"/g*.log
echo "(logs in $OUT)"
