#!/bin/bash
# Runs every benchmark and prints one table: each figure of mebrikd beside a
# baseline built in this project and run in the same run, and their ratio.
#
#   bash bench/run.sh [--short]
#
# --short: a few hundred requests, 2 s per receive rate, 5 s idle; only shows
# that the benchmarks still work. The full run takes about 25 minutes, and
# the site figures (bench/site.sh for N = 10, 25, 50, 100; MEBRIK_SITE_SIZES
# chooses others) more: 6 minutes at N=10, 25 at N=25, longer beyond, where
# the guest's one CPU is saturated (pairs not matched within
# MEBRIK_SITE_PATIENCE, 300 s here, are counted, not waited for).
# MEBRIK_SITE_GUEST=qemu runs the site in a qemu guest with six vCPUs
# instead (bench/README.md, "The qemu guest"; about an hour for the four N).
# Writes the table as CSV to bench/results/latest.csv and a timestamped copy
# (compare two with bench/compare.py OLD.csv NEW.csv); the raw measurements
# go beside them. Exits non-zero only when a benchmark program fails, never
# because of a figure.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
MODE=full
[ "${1:-}" = "--short" ] && MODE=short
BUILD="${MEBRIK_BENCH_BUILD:-$ROOT/build-bench}"
RESULTS="$ROOT/bench/results"
mkdir -p "$RESULTS"
STAMP="$(date -u +%Y%m%dT%H%M%SZ)"
RAW="$RESULTS/raw-$STAMP-$MODE.txt"
: > "$RAW"
started=$(date +%s)

if [ $MODE = full ]; then
  N=3000; N_GROWTH=1000; RATE_S=30; CG_N=2000; ALLOC_N=20000; BUS_N=1000
else
  N=200; N_GROWTH=100; RATE_S=2; CG_N=200; ALLOC_N=2000; BUS_N=50
fi
THINK=10000  # random 0..10 ms between requests
HOST_RATES="4000 8000 16000 24000 32000 48000 64000 96000 128000 192000 256000 384000 512000 768000"
READER_RATES="32000 64000 128000 256000 512000"

echo "== build ($BUILD)"
cmake -S . -B "$BUILD" -DMEBRIK_WERROR=ON -DBUILD_TESTING=OFF >/dev/null || exit 1
cmake --build "$BUILD" -j"$(nproc)" --target mebrikd trelvo_cli service_bench can_tool \
  bench_alloc_count bus_bench_mebrik bus_bench_raw bus_bench_trelvo site_peer >/dev/null || exit 1
B="$BUILD/bench"

failed=()
# step NAME COMMAND...: runs a benchmark, keeps its figures, notes a failure.
step() {
  local name="$1"
  shift
  echo "-- $name"
  if ! "$@" >> "$RAW" 2> "$RESULTS/stderr-$name.txt"; then
    failed+=("$name")
    echo "   FAILED: $name (bench/results/stderr-$name.txt)" >&2
    tail -5 "$RESULTS/stderr-$name.txt" >&2
  else
    rm -f "$RESULTS/stderr-$name.txt"
  fi
}
# A private network namespace with only lo: nothing reaches another interface;
# and a private /dev/shm, so that Fast DDS's shared-memory ports meet no
# other run's.
netns() {
  unshare -rnm sh -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh "$@"
}

callgrind_per_frame() {  # MODE NAME
  local a b
  a=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$B/service_bench" "$1" "$CG_N" 2>&1 |
      awk '/Collected/ {print $NF}')
  b=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$B/service_bench" "$1" $((2 * CG_N)) 2>&1 |
      awk '/Collected/ {print $NF}')
  [ -n "$a" ] && [ -n "$b" ] || return 1
  # The difference of two runs leaves out start-up and teardown.
  echo "M host.ir.$2_per_frame $(( (b - a) / CG_N ))"
}

echo "== host: the service unit over the stand-in socket ($MODE)"
for size in 1 8 64 256 1023; do
  n=$N_GROWTH
  [ $size = 1 ] || [ $size = 1023 ] && n=$N
  step rr$size "$B/service_bench" rr host.rr$size.mebrikd $n $size $THINK
  step rr$size-echo "$B/service_bench" rr-echo host.rr$size.echo $n $size $THINK
done
# The metrics endpoint off and on (one scrape a second), 1-frame replies.
step rr1-metrics "$B/service_bench" rr-metrics host.rr1.metrics $N 1 $THINK
LOG="$(mktemp /var/tmp/mebrik-bench-rate.XXXXXX)"
# shellcheck disable=SC2086
step rate "$B/service_bench" rate host.rate.mebrikd $RATE_S "$LOG" $HOST_RATES
# shellcheck disable=SC2086
step rate-notice "$B/service_bench" rate-notice host.rate.notice $RATE_S "$LOG" $HOST_RATES
# shellcheck disable=SC2086
step rate-reader "$B/service_bench" rate-reader host.rate.reader $RATE_S "$LOG" $READER_RATES
rm -f "$LOG"
step allocs env LD_PRELOAD="$B/libbench_alloc_count.so" "$B/service_bench" allocs host.alloc.mebrikd $ALLOC_N
step allocs-reader env LD_PRELOAD="$B/libbench_alloc_count.so" "$B/service_bench" allocs-reader \
  host.alloc.reader $ALLOC_N
if command -v valgrind >/dev/null; then
  step callgrind-feed callgrind_per_frame feed feed
  step callgrind-discard callgrind_per_frame discard discard
else
  echo "   valgrind not installed: no instruction counts" >&2
fi

echo "== host namespace: the bus legs"
step bus-mebrik netns "$B/bus_bench_mebrik" host.bus.mebrik $BUS_N $THINK
step bus-mebrik-redundancy netns "$B/bus_bench_mebrik" host.bus.mebrik_redundancy $BUS_N $THINK redundancy
step bus-raw netns "$B/bus_bench_raw" legs host.bus.raw $BUS_N $THINK
step bus-trelvo netns "$B/bus_bench_trelvo" host.bus.trelvo $BUS_N $THINK
step bus-trelvo-filter netns "$B/bus_bench_trelvo" host.bus.trelvo_filter $BUS_N $THINK filter

echo "== guest: mebrikd on vcan0 (one boot)"
step guest env MEBRIK_GUEST_TIMEOUT=2400 "$ROOT/tests/guest/run-in-guest.sh" \
  bash "$ROOT/bench/guest.sh" "$BUILD" $MODE

if [ $MODE = full ]; then
  echo "== guest: a site of N gateways, simple discovery then a discovery server (one boot per N)"
  for n in ${MEBRIK_SITE_SIZES:-10 25 50 100}; do
    step site$n env MEBRIK_SITE_PATIENCE="${MEBRIK_SITE_PATIENCE:-300}" bash "$ROOT/bench/site.sh" "$n" "$BUILD"
  done
fi

echo
echo "== mebrikd benchmarks ($MODE run, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(( $(date +%s) - started )) s)"
# Debian's interpreter, which has python3-matplotlib for the pictures (the
# python3 on PATH may be another).
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3
"$PYTHON" "$ROOT/bench/report.py" "$RAW" --csv "$RESULTS/latest.csv" --csv "$RESULTS/$STAMP-$MODE.csv" || failed+=(report)
echo
echo "CSV: bench/results/latest.csv (and $STAMP-$MODE.csv), pictures beside them (latest-*.svg); raw: ${RAW#$ROOT/}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmark programs that failed: ${failed[*]}" >&2
  exit 1
fi
exit 0
