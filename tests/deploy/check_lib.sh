# Check helpers of the deployment tests (sourced): one "ok"/"FAIL" line per
# check, a count of failures, and the summary that is the script's status.
failures=0
pass() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.2; done
}
summary() {
  [ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
  [ "$failures" -eq 0 ]
}
