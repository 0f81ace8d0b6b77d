#!/bin/bash
# The benchmarks that need the kernel's CAN stack; runs inside the guest
# (tests/guest/run-in-guest.sh), where only lo and vcan0 exist.
#   bench/guest.sh BUILD_DIR short|full
# Prints "M name value" lines.
set -uo pipefail
BUILD="$1"
MODE="$2"
HERE="$(cd "$(dirname "$0")" && pwd)"
TOOL="$BUILD/bench/can_tool"
RAW="$BUILD/bench/bus_bench_raw"
MEBRIKD="$BUILD/mebrikd"
TRELVO="$BUILD/trelvo/trelvo"
W=/tmp/bench
mkdir -p "$W"
export TRELVO_DOMAIN_ID=0

if [ "$MODE" = full ]; then
  N=3000; RATE_S=30; IDLE_S=60; SHAPED_N=20
else
  N=200; RATE_S=2; IDLE_S=5; SHAPED_N=5
fi
THINK=10000
status=0
# A python with python-can (the host's PATH may lead to one without it).
PY=""
for p in python3 /usr/bin/python3; do
  if "$p" -c "import can" 2>/dev/null; then PY="$p"; break; fi
done
RATES="1000 2000 4000 6000 8000 10000 12000 16000"

wait_for() {  # FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "guest.sh: '$2' never appeared in $1" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

count_mebrikd() { grep -c 'CAN received' "$W/mebrikd.log"; }
count_reader() { wc -l < "$W/reader.log"; }

# The rate ladder against one receiver. COUNT_FN prints its log lines so far.
ladder() {  # PREFIX COUNT_FN
  local prefix="$1" count="$2" rate before after sent lossfree=0 begins=0
  for rate in $RATES; do
    before=$($count)
    out=$("$TOOL" send vcan0 "$prefix.$rate" "$rate" "$RATE_S")
    echo "$out"
    sleep 1
    after=$($count)
    sent=$(echo "$out" | awk '$2 ~ /\.sent$/ {s = $3} $2 ~ /\.failed$/ {f = $3} END {print s + f}')
    echo "M $prefix.$rate.offered $sent"
    echo "M $prefix.$rate.logged $((after - before))"
    if [ "$((after - before))" -eq "${sent%.*}" ]; then
      [ "$begins" = 0 ] && lossfree=$rate
    elif [ "$begins" = 0 ]; then
      begins=$rate
    else
      break
    fi
  done
  echo "M $prefix.lossfree_per_s $lossfree"
  echo "M $prefix.loss_begins_per_s $begins"
}

store_snapshot() {  # BYTES
  local hex
  hex=$(head -c "$1" /dev/zero | tr '\0' 'a' | sed 's/a/5a/g')
  "$TRELVO" pub Telemetry --dest Mebrik_Service --src Bench_Source --hex "$hex" >/dev/null 2>&1
  wait_for "$W/mebrikd.log" "Telemetry data updated, size=$1" 10
}

# --- mebrikd, idle first
"$MEBRIKD" vcan0 > "$W/mebrikd.log" 2>&1 &
MPID=$!
"$RAW" idle $((IDLE_S + 30)) 1 > "$W/raw-idle.log" 2>&1 &
RPID=$!
wait_for "$W/mebrikd.log" "CAN Service started successfully" 20 || exit 1
wait_for "$W/raw-idle.log" "ready" 20 || exit 1
sleep 2
m0=$(cpu_ticks $MPID); r0=$(cpu_ticks $RPID)
sleep "$IDLE_S"
m1=$(cpu_ticks $MPID); r1=$(cpu_ticks $RPID)
echo "M guest.idle.mebrikd.rss_kb $(rss_kb $MPID)"
echo "M guest.idle.raw.rss_kb $(rss_kb $RPID)"
# Clock ticks are 10 ms: percent of one CPU over the window.
echo "M guest.idle.mebrikd.cpu_pct $(awk -v a=$m0 -v b=$m1 -v s=$IDLE_S 'BEGIN {print (b - a) / s}')"
echo "M guest.idle.raw.cpu_pct $(awk -v a=$r0 -v b=$r1 -v s=$IDLE_S 'BEGIN {print (b - a) / s}')"
kill $RPID; wait $RPID 2>/dev/null

# --- mebrikd: receive ladder, request to response, shaped link
ladder guest.rate.mebrikd count_mebrikd

store_snapshot 7
"$TOOL" client vcan0 guest.rr1.mebrikd "$N" 1 "$THINK"
store_snapshot 1023
"$TOOL" client vcan0 guest.rr147.mebrikd "$N" 147 "$THINK"

tc qdisc add dev vcan0 root tbf rate 1mbit burst 100 limit 100
"$TOOL" client vcan0 guest.shaped.mebrikd "$SHAPED_N" 147 "$THINK" 3000
tc qdisc del dev vcan0 root

# A stop with 64 long replies queued on a 50 kbit/s link, SIGTERM 1 s later.
tc qdisc add dev vcan0 root tbf rate 50kbit burst 100 limit 100
for ((i = 0; i < 64; i++)); do
  until cansend vcan0 4EB#01 2>/dev/null; do sleep 0.002; done
done
sleep 1
t0=$(date +%s%N)
kill -TERM $MPID; wait $MPID 2>/dev/null
echo "M guest.stop.slow_link.mebrikd_ms $(( ($(date +%s%N) - t0) / 1000000 ))"
tc qdisc del dev vcan0 root
grep -c "CAN send failed\|Failed to send" "$W/mebrikd.log" | sed 's/^/M guest.mebrikd.send_failures /'

# --- baselines: bare reader, echo, python-can
"$TOOL" reader vcan0 "$W/reader.log" &
PID=$!
sleep 0.3
ladder guest.rate.reader count_reader
kill $PID; wait $PID 2>/dev/null

for frames in 1 147; do
  "$TOOL" echo vcan0 $frames &
  PID=$!
  sleep 0.3
  "$TOOL" client vcan0 guest.rr$frames.echo "$N" $frames "$THINK"
  if [ $frames = 147 ]; then
    tc qdisc add dev vcan0 root tbf rate 1mbit burst 100 limit 100
    "$TOOL" client vcan0 guest.shaped.echo "$SHAPED_N" 147 "$THINK" 3000
    tc qdisc del dev vcan0 root
  fi
  kill $PID; wait $PID 2>/dev/null

  if [ -z "$PY" ]; then
    echo "guest.sh: no python3 with python-can: no python-can baseline" >&2
    status=1
    continue
  fi
  rm -f "$W/py.ready"
  "$PY" "$HERE/pycan_responder.py" vcan0 $frames "$W/py.ready" &
  PID=$!
  for ((i = 0; i < 300; i++)); do [ -f "$W/py.ready" ] && break; sleep 0.1; done
  if [ -f "$W/py.ready" ]; then
    "$TOOL" client vcan0 guest.rr$frames.python "$N" $frames "$THINK"
  else
    echo "guest.sh: the python-can responder did not start" >&2
    status=1
  fi
  kill $PID; wait $PID 2>/dev/null
done
exit $status
