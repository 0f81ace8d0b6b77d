#!/bin/bash
# The bus legs alone, the service's and their baselines' runs interleaved
# (ROUNDS rounds of mebrik, raw, trelvo, trelvo with the filter), so that a
# change of the machine's load meets all of them alike. Prints each round's
# "M" lines, prefixed with the round, and the median of the rounds.
#
#   bash bench/bus_legs.sh [ROUNDS] [N] [BUILD_DIR]     (default 5, 1000, build-bench)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${1:-5}"
N="${2:-1000}"
B="${3:-$ROOT/build-bench}/bench"
THINK=10000
# A private network namespace with only lo, and a private /dev/shm.
netns() {
  unshare -rnm sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh "$@"
}
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for r in $(seq "$ROUNDS"); do
  {
    netns "$B/bus_bench_mebrik" host.bus.mebrik "$N" $THINK
    netns "$B/bus_bench_raw" legs host.bus.raw "$N" $THINK
    netns "$B/bus_bench_trelvo" host.bus.trelvo "$N" $THINK
    netns "$B/bus_bench_trelvo" host.bus.trelvo_filter "$N" $THINK filter
  } | sed "s/^/$r /" | tee -a "$out"
done
echo "== median of $ROUNDS rounds"
awk '$2 == "M" && $3 ~ /(p50|p99)_us$/ {print $3, $4}' "$out" | sort -k1,1 -k2,2g |
  awk '{v[$1] = v[$1] " " $2; n[$1]++} END {for (k in v) {split(substr(v[k], 2), a, " "); print "M", k, a[int((n[k] + 1) / 2)]}}' |
  sort
