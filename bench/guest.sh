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
  N=3000; RATE_S=30; IDLE_S=60; SHAPED_N=20; CPU_S=30; TRACE_S=10
else
  N=200; RATE_S=2; IDLE_S=5; SHAPED_N=5; CPU_S=5; TRACE_S=5
fi
TRACED_N=200  # requests counted under strace, one every THINK
THINK=10000
status=0
# A python with python-can (the host's PATH may lead to one without it).
PY=""
for p in python3 /usr/bin/python3; do
  if "$p" -c "import can" 2>/dev/null; then PY="$p"; break; fi
done
RATES="1000 2000 4000 6000 8000 10000 12000 16000"
BUSY_RATE=4000                 # unrelated frames/s on the bus while requests are timed
CPU_RATES="1000 4000 8000"     # loads at which the receiver's CPU time is taken
# The receive filter of this node's identifiers: standard frames (the EFF and
# RTR bits in the mask) whose node bits are 0x27.
NODE_FILTER=4E0:C00007E0
. "$HERE/guest_lib.sh"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# System calls of every thread of PID while strace is attached: TAG names
# the count; the count of every call is kept in $W/strace.TAG.
STRACE=$(command -v strace || true)
trace_start() {  # PID TAG
  "$STRACE" -f -c -p "$1" -o "$W/strace.$2" 2>/dev/null &
  TRACER=$!
  sleep 0.5  # attached to every thread
}
trace_calls() {  # TAG: stops the tracer, prints the count
  kill -INT $TRACER; wait $TRACER 2>/dev/null
  awk '$NF == "total" {print $4}' "$W/strace.$1"
}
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
# The same two's system calls, after the CPU window (tracing costs CPU).
if [ -n "$STRACE" ]; then
  trace_start $MPID idle.mebrikd; MTRACER=$TRACER
  trace_start $RPID idle.raw; RTRACER=$TRACER
  sleep "$TRACE_S"
  TRACER=$MTRACER; m=$(trace_calls idle.mebrikd)
  TRACER=$RTRACER; r=$(trace_calls idle.raw)
  echo "M guest.idle.mebrikd.syscalls_per_s $(awk -v n=$m -v s=$TRACE_S 'BEGIN {print n / s}')"
  echo "M guest.idle.raw.syscalls_per_s $(awk -v n=$r -v s=$TRACE_S 'BEGIN {print n / s}')"
else
  echo "guest.sh: no strace: no system-call counts" >&2
fi
kill $RPID; wait $RPID 2>/dev/null

# --- mebrikd: receive ladder, request to response, shaped link
ladder guest.rate.mebrikd count_mebrikd

store_snapshot 7
"$TOOL" client vcan0 guest.rr1.mebrikd "$N" 1 "$THINK"
if [ -n "$STRACE" ]; then
  trace_start $MPID rr1.mebrikd
  "$TOOL" client vcan0 guest.rr1_traced.mebrikd "$TRACED_N" 1 "$THINK" > /dev/null
  echo "M guest.rr1.mebrikd.syscalls_per_request $(awk -v n=$(trace_calls rr1.mebrikd) -v r=$TRACED_N 'BEGIN {print n / r}')"
fi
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
  if [ $frames = 1 ] && [ -n "$STRACE" ]; then
    trace_start $PID rr1.echo
    "$TOOL" client vcan0 guest.rr1_traced.echo "$TRACED_N" 1 "$THINK" > /dev/null
    echo "M guest.rr1.echo.syscalls_per_request $(awk -v n=$(trace_calls rr1.echo) -v r=$TRACED_N 'BEGIN {print n / r}')"
  fi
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

# --- a busy bus: unrelated traffic of other nodes while requests are timed,
# and the receiver's CPU time at a load
LPID=""
load_start() {  # PREFIX RATE
  "$TOOL" load vcan0 "$1" "$2" > "$W/load.out" &
  LPID=$!
  sleep 0.5
}
load_stop() {
  kill -TERM $LPID; wait $LPID 2>/dev/null
  cat "$W/load.out"
}
start_mebrikd() {  # [VAR=VALUE...]
  env "$@" "$MEBRIKD" vcan0 > "$W/mebrikd.log" 2>&1 &
  MPID=$!
  wait_for "$W/mebrikd.log" "CAN Service started successfully" 20 || return 1
  store_snapshot 7
}
# Percent of one CPU that PID used over CPU_S s at each load, and that per
# 1,000 frames/s (clock ticks of /proc/PID/stat: 10 ms each); COUNT_FN shows
# how many of the load's frames the receiver did not take.
cpu_ladder() {  # PREFIX PID COUNT_FN
  local rate c0 c1 t0 t1 n0 n1 sent out
  for rate in $CPU_RATES; do
    n0=$($3)
    load_start "$1.$rate.load" "$rate"
    t0=$(date +%s%N); c0=$(cpu_ticks "$2")
    sleep "$CPU_S"
    c1=$(cpu_ticks "$2"); t1=$(date +%s%N)
    load_stop > "$W/load.txt"
    out=$(cat "$W/load.txt")
    echo "$out"
    sleep 0.5
    n1=$($3)
    sent=$(echo "$out" | awk '$2 ~ /\.sent$/ {print $3}')
    echo "M $1.$rate.not_taken $(( ${sent%.*} - (n1 - n0) ))"
    # ticks / (elapsed s * 100 ticks/s) * 100 %
    echo "M $1.$rate.cpu_pct $(awk -v a=$c0 -v b=$c1 -v t=$((t1 - t0)) 'BEGIN {print (b - a) / (t / 1e9)}')"
    echo "M $1.$rate.cpu_pct_per_kfps $(awk -v a=$c0 -v b=$c1 -v t=$((t1 - t0)) -v r=$rate \
      'BEGIN {print (b - a) / (t / 1e9) / (r / 1000)}')"
  done
}

if start_mebrikd; then
  load_start guest.busy.rr1.mebrikd.load $BUSY_RATE
  "$TOOL" client vcan0 guest.busy.rr1.mebrikd "$N" 1 "$THINK"
  load_stop
  cpu_ladder guest.cpu.mebrikd $MPID count_mebrikd
  kill -TERM $MPID; wait $MPID 2>/dev/null
else
  status=1
fi
if start_mebrikd CAN_FILTER=$NODE_FILTER && wait_for "$W/mebrikd.log" "CAN receive filter: $NODE_FILTER" 1; then
  load_start guest.busy.rr1.mebrikd_filter.load $BUSY_RATE
  "$TOOL" client vcan0 guest.busy.rr1.mebrikd_filter "$N" 1 "$THINK"
  load_stop
  # With the filter, the requests are all that reaches mebrikd.
  echo "M guest.busy.rr1.mebrikd_filter.frames_logged $(count_mebrikd)"
  kill -TERM $MPID; wait $MPID 2>/dev/null
else
  status=1
fi
for variant in all filter; do
  if [ $variant = all ]; then "$TOOL" echo vcan0 1 all & else "$TOOL" echo vcan0 1 & fi
  PID=$!
  sleep 0.3
  load_start guest.busy.rr1.echo_$variant.load $BUSY_RATE
  "$TOOL" client vcan0 guest.busy.rr1.echo_$variant "$N" 1 "$THINK"
  load_stop
  kill $PID; wait $PID 2>/dev/null
done
"$TOOL" reader vcan0 "$W/reader.log" &
PID=$!
sleep 0.3
cpu_ladder guest.cpu.reader $PID count_reader
kill $PID; wait $PID 2>/dev/null
exit $status
