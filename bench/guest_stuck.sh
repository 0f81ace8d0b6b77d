#!/bin/bash
# What a stuck Command subscriber costs the CAN side, with the real mebrikd
# on vcan0 and the kernel's CAN stack; runs inside the guest
# (tests/guest/run-in-guest.sh), where only lo and vcan0 exist:
#
#   bash bench/guest_stuck.sh BUILD_DIR [FRAMES] [RATE] [ROUNDS]   (default 15000 300 1)
#
# Each case starts its own `mebrikd vcan0` (log on tmpfs, a DDS domain of
# its own), the healthy peer (`bus_bench_stuck peer healthy`: counts the
# commands, stores the snapshot for Mebrik_Service) and, but for "clean",
# another Command subscriber: "stuck" (its callback never returns on the
# receive thread, so its participant stops acknowledging) or "second" (the
# same callback returning). Once mebrikd has matched them, `can_tool control`
# sends FRAMES control frames at RATE with a telemetry request after every
# 15th. Figures, "M guest.stuck.<case>.<figure> value":
#   reply.p50_us/p99_us/max_us, requests, answered, failed   (can_tool control)
#   kernel_drops         frames the kernel dropped, as mebrikd reported them
#   listener_cpu_pct     CPU of mebrikd's listener thread over the traffic
#   mebrikd_cpu_pct      CPU of all of mebrikd over the same time
#   commands_healthy     commands at the healthy subscriber (of commands_sent)
# The cases run one after another (one bus, one node address); a round runs
# all three, every other round in the reverse order. With ROUNDS > 1 each
# round's lines are prefixed with its number, then come the median of the
# rounds ("M ...") and each case's median over the clean one ("R ...").
# CPU comes from the 10 ms clock ticks of /proc/PID/task/TID/stat.
set -uo pipefail
BUILD="$1"
FRAMES="${2:-15000}"
RATE="${3:-300}"
ROUNDS="${4:-1}"
TOOL="$BUILD/bench/can_tool"
PEER="$BUILD/bench/bus_bench_stuck"
MEBRIKD="$BUILD/mebrikd"
W=/tmp/bench-stuck
mkdir -p "$W"
HZ=$(getconf CLK_TCK)
status=0
. "$(dirname "$0")/guest_lib.sh"

ticks() { awk '{print $14 + $15}' "$1"; }  # utime + stime of a /proc stat file

stop_pid() {  # PID: SIGTERM, then SIGKILL after 10 s
  local i
  kill -TERM "$1" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

run_case() {  # CASE DOMAIN
  local c="$1" p="guest.stuck.$1" log="$W/$1.mebrikd.log" mpid hpid opid="" tid want=1
  export TRELVO_DOMAIN_ID="$2"
  rm -f "$W/$c".*
  "$MEBRIKD" vcan0 > "$log" 2>&1 &
  mpid=$!
  # The listener is the thread named mebrik-listen.
  wait_for "$log" "CAN background listener started" 20 || return 1
  tid=$(grep -lx mebrik-listen "/proc/$mpid/task/"*/comm | sed 's|/comm$||; s|.*/||' | head -1)
  wait_for "$log" "CAN Service started successfully" 20 || return 1
  "$PEER" peer healthy > "$W/$c.healthy" 2> "$W/$c.healthy.err" &
  hpid=$!
  if [ "$c" != clean ]; then
    "$PEER" peer "$c" > "$W/$c.other" 2> "$W/$c.other.err" &
    opid=$!
    want=2
  fi
  wait_for "$W/$c.healthy" ready 30 || return 1
  [ -z "$opid" ] || wait_for "$W/$c.other" ready 30 || return 1
  wait_for "$log" "Telemetry data updated, size=7" 10 || return 1
  wait_for "$log" "[trelvo] Command: matched subscriber ($want in total)" 10 || return 1

  local l0 m0 t0 l1 m1 t1
  l0=$(ticks "/proc/$mpid/task/$tid/stat"); m0=$(ticks "/proc/$mpid/stat"); t0=$(date +%s%N)
  "$TOOL" control vcan0 "$p" "$FRAMES" "$RATE" | grep '^M'
  l1=$(ticks "/proc/$mpid/task/$tid/stat"); m1=$(ticks "/proc/$mpid/stat"); t1=$(date +%s%N)

  stop_pid "$hpid"
  [ -z "$opid" ] || stop_pid "$opid"
  stop_pid "$mpid"
  local drops
  drops=$(grep -F "CAN frames dropped by the kernel" "$log" | tail -1 | sed -n 's/.*(total \([0-9]*\))/\1/p')
  echo "M $p.kernel_drops ${drops:-0}"
  # ticks / (seconds * ticks per second) * 100 %
  awk -v a="$l0" -v b="$l1" -v t=$((t1 - t0)) -v hz="$HZ" -v p="$p" \
    'BEGIN {printf "M %s.listener_cpu_pct %.3f\n", p, 100 * (b - a) / (t / 1e9 * hz)}'
  awk -v a="$m0" -v b="$m1" -v t=$((t1 - t0)) -v hz="$HZ" -v p="$p" \
    'BEGIN {printf "M %s.mebrikd_cpu_pct %.3f\n", p, 100 * (b - a) / (t / 1e9 * hz)}'
  echo "M $p.commands_healthy $(awk '$1 == "commands" {print $2}' "$W/$c.healthy")"
  echo "M $p.commands_sent $FRAMES"
}

all="$W/all"
: > "$all"
for ((r = 1; r <= ROUNDS; r++)); do
  cases="clean second stuck"
  [ $((r % 2)) = 0 ] && cases="stuck second clean"
  out="$W/round"
  : > "$out"
  for c in $cases; do
    case $c in clean) d=61 ;; second) d=62 ;; stuck) d=63 ;; esac
    if ! run_case "$c" "$d" >> "$out"; then
      echo "guest_stuck.sh: case $c of round $r did not start" >&2
      status=1
      jobs -p | xargs -r kill -KILL 2>/dev/null
      wait
    fi
  done
  if [ "$ROUNDS" = 1 ]; then
    cat "$out"
  else
    echo "== round $r ($cases)"
    sed "s/^/$r /" "$out" | tee -a "$all"
  fi
done
[ "$ROUNDS" = 1 ] && exit $status

echo "== median of $ROUNDS rounds"
awk '$2 == "M" {print $3, $4}' "$all" | sort -k1,1 -k2,2g |
  awk '{v[$1] = v[$1] " " $2; n[$1]++}
       END {for (k in v) {split(substr(v[k], 2), a, " "); m = int((n[k] + 1) / 2)
              print k, n[k] % 2 ? a[m] : (a[m] + a[m + 1]) / 2}}' |
  sort > "$W/med"
sed 's/^/M /' "$W/med"
echo "== over clean (median)"
awk '{split($1, q, "."); c = q[3]; f = substr($1, length("guest.stuck." c) + 2); m[c, f] = $2; fs[f] = 1}
  END {for (f in fs) if (f ~ /_us|_cpu_pct/ && m["clean", f] > 0)
         printf "R %s second %.2f stuck %.2f\n", f, m["second", f] / m["clean", f], m["stuck", f] / m["clean", f]}' \
  "$W/med" | sort
exit $status
