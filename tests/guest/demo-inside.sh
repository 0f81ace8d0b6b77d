#!/bin/bash
# The live demonstration, run inside a machine with vcan0 up (the test guest,
# or a host with SocketCAN): mebrikd on vcan0, candump watching the CAN bus,
# `trelvo echo` standing in for the command consumer, `trelvo pub` for the
# telemetry source. Prints a transcript of every step.
set -uo pipefail

BUILD="${MEBRIK_BUILD_DIR:?MEBRIK_BUILD_DIR must name the build directory}"
# The programs of the build by their installed names, so each command shown
# is the one that runs, and the one to type where the packages are installed.
export PATH="$BUILD:$BUILD/trelvo:$PATH"
IF="${MEBRIK_DEMO_IF:-vcan0}"
WORK="$(mktemp -d)"
export TRELVO_DOMAIN_ID="${TRELVO_DOMAIN_ID:-0}"

declare -A seen=()
show() {  # show LABEL FILE: the lines of FILE not shown yet
  local label="$1" file="$2" n
  n=$(wc -l < "$file")
  if [ "$n" -gt "${seen[$file]:-0}" ]; then
    tail -n +"$(( ${seen[$file]:-0} + 1 ))" "$file" | head -n "$(( n - ${seen[$file]:-0} ))" |
      sed "s/^/  $label | /"
  fi
  seen[$file]=$n
}
run() {  # run COMMAND...: shows it, then runs it
  echo "  \$ $*"
  "$@"
}
step() {
  sleep "${2:-1.5}"
  show "mebrikd     " "$WORK/mebrikd.log"
  show "candump     " "$WORK/candump.log"
  show "trelvo echo " "$WORK/echo.log"
  echo
}

echo "=== mebrikd live demonstration on $IF"
echo
echo "--- 1. mebrikd starts, joins the bus as Mebrik_Service"
echo "  \$ candump -L $IF &"
candump -L "$IF" > "$WORK/candump.log" 2>&1 &
CANDUMP=$!
echo "  \$ trelvo echo Command &"
trelvo echo Command > "$WORK/echo.log" 2>&1 &
ECHO=$!
echo "  \$ mebrikd $IF &"
mebrikd "$IF" > "$WORK/mebrikd.log" 2>&1 &
MEBRIK=$!
step 2.5

echo "--- 2. a CAN node asks for telemetry before any has arrived: the request waits"
run cansend "$IF" 4EB#01
step

echo "--- 3. the telemetry source publishes a 10-byte snapshot: it answers the waiting request"
run trelvo pub Telemetry --dest Mebrik_Service --src Telemetry_Source --hex 0102030405060708090a
step

echo "--- 4. a second request is answered at once from the stored snapshot"
run cansend "$IF" 4EB#01
step

echo "--- 5. a 40-byte snapshot, then a request: the reply goes out as numbered frames"
HEX40=$(python3 -c 'print(bytes(range(0x40, 0x68)).hex())')
run trelvo pub Telemetry --dest Mebrik_Service --src Telemetry_Source --hex "$HEX40"
sleep 1
run cansend "$IF" 4EB#01
step

echo "--- 6. control data from a CAN node is forwarded to Tovrel_Service"
run cansend "$IF" 4F3#C0FFEE01
step
echo "  a 16-byte control message in three frames:"
run cansend "$IF" 4F1#00A0A1A2A3A4A5A6
run cansend "$IF" 4F0#01A7A8A9AAABACAD
run cansend "$IF" 4F2#02AEAF
step

echo "--- 7. SIGTERM: a clean stop"
run kill -TERM "$MEBRIK"
wait "$MEBRIK"
status=$?
step 0.5
echo "mebrikd exited with status $status"
kill "$CANDUMP" "$ECHO" 2>/dev/null
wait 2>/dev/null
rm -rf "$WORK"
exit "$status"
