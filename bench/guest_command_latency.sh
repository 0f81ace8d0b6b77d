#!/bin/bash
# A healthy Command subscriber's latency beside another subscriber that is
# stuck, with the real mebrikd on vcan0 and the kernel's CAN stack; runs
# inside the guest (tests/guest/run-in-guest.sh):
#
#   bash bench/guest_command_latency.sh BUILD_DIR [RUNS] [FRAMES] [KINDS]
#        (default 5 3000 "none delivery unacked killed")
#
# For each kind (tests/guest/test_command_isolation.py: none, a subscriber
# stuck in its delivery, one that stopped acknowledging, one killed a third
# into the traffic) RUNS runs of FRAMES numbered control frames at 300/s
# with a request every 50 ms, then 3 s of quiet. Figures, the median over
# the runs, "M guest.command.<kind>.<figure> value":
#   p50_ms, p99_ms, max_ms   control frame written -> command line of the
#                            healthy `trelvo echo Command`
#   got, lost, late, reordered  its commands (late: more than 100 ms)
#   answered_pct             telemetry requests answered on vcan0
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
RUNS="${2:-5}"
FRAMES="${3:-3000}"
KINDS="${4:-none delivery unacked killed}"
HERE="$(cd "$(dirname "$0")" && pwd)"
export MEBRIK_BUILD_DIR="$BUILD" PYTHONPATH="$HERE/../tests${PYTHONPATH:+:$PYTHONPATH}"
status=0
for k in $KINDS; do
  /usr/bin/python3 "$HERE/../tests/guest/test_command_isolation.py" "$BUILD/tests/guest/mebrik_command_probe" \
    figures "$k" "$RUNS" "$FRAMES" | grep -E '^(M |  \[figure\])' || status=1
done
exit $status
