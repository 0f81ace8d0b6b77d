#!/bin/bash
# The stuck-subscriber cases side by side: each round runs bus_bench_stuck's
# clean, second and stuck cases at the same time (each in its own private
# network namespace and /dev/shm), so that all three meet the same load of
# the machine. Prints each round's figures, prefixed with the round, then
# the median of the rounds and each case's median over the clean one.
#
#   bash bench/bus_stuck.sh [ROUNDS] [FRAMES] [RATE] [BUILD_DIR]   (default 3, 15000, 300, build-bench)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${1:-3}"
FRAMES="${2:-15000}"
RATE="${3:-300}"
B="${4:-$ROOT/build-bench}/bench"
netns() {
  unshare -rnm sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh "$@"
}
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
for r in $(seq "$ROUNDS"); do
  pids=()
  for m in clean second stuck; do
    netns "$B/bus_bench_stuck" stuck "$FRAMES" "$RATE" "$m" > "$dir/$r.$m" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  echo "== round $r, load $(cut -d' ' -f1-3 /proc/loadavg)"
  cat "$dir/$r".clean "$dir/$r".second "$dir/$r".stuck | grep '^M' | sed "s/^/$r /"
done | tee "$dir/all"
echo "== median of $ROUNDS rounds"
awk '$2 == "M" {print $3, $4}' "$dir/all" | sort -k1,1 -k2,2g |
  awk '{v[$1] = v[$1] " " $2; n[$1]++} END {for (k in v) {split(substr(v[k], 2), a, " "); print k, a[int((n[k] + 1) / 2)]}}' |
  sort > "$dir/med"
sed 's/^/M /' "$dir/med"
echo "== over clean (median)"
awk '{split($1, p, "."); c = p[2]; f = substr($1, length(p[1]) + length(c) + 3); m[c, f] = $2; fs[f] = 1}
  END {for (f in fs) if (f ~ /p50_us|p99_us|listener_cpu_pct/ && m["clean", f] > 0)
         printf "R %s second %.2f stuck %.2f\n", f, m["second", f] / m["clean", f], m["stuck", f] / m["clean", f]}' \
  "$dir/med" | sort
