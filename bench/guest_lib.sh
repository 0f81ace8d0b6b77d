# Shell helpers the guest benchmarks share; sourced, not run.

# wait_for FILE TEXT SECONDS: waits until FILE holds TEXT (a fixed string);
# says which text never came and returns 1 after SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): '$2' never appeared in $1" >&2
  return 1
}
