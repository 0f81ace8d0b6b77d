#!/bin/bash
# Builds the libFuzzer targets (fuzz/, clang 14, ASan + UBSan; the main
# project with MEBRIK_FUZZ=ON, so they link the same targets) into build-fuzz
# and runs each for SECONDS (default 600), or for N executions with -runs=N,
# on a scratch copy of its seed corpus fuzz/corpus/<target>/, one target at a
# time. Prints executions, libFuzzer's average executions per second,
# coverage (cov: edges, ft: features) and crashes per target; exits non-zero
# when any target found a crash, a leak, undefined behaviour, a time-out or an
# out-of-memory.
#
#   scripts/fuzz.sh [SECONDS | -runs=N] [TARGET...]
#   e.g.  scripts/fuzz.sh 20      scripts/fuzz.sh -runs=10000000 can_frame_fast
#
# Environment: FUZZ_BUILD_JOBS (default 2) parallel compile jobs;
# FUZZ_KEEP_CORPUS=1 keeps the grown scratch corpora under build-fuzz/corpus.
# Crash inputs land in build-fuzz/artifacts/<target>/, the full libFuzzer
# output in build-fuzz/logs/<target>.log.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

LIMIT="${1:-600}"
shift || true
if [[ "$LIMIT" =~ ^-runs=([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -ge 1 ]; then
    LIMIT_ARG="$LIMIT"
    LIMIT_TEXT="${BASH_REMATCH[1]} executions"
elif [[ "$LIMIT" =~ ^[0-9]+$ ]] && [ "$LIMIT" -ge 1 ]; then
    LIMIT_ARG="-max_total_time=$LIMIT"
    LIMIT_TEXT="$LIMIT s"
else
    echo "usage: $0 [SECONDS | -runs=N] [TARGET...]" >&2
    exit 2
fi
BUILD="$ROOT/build-fuzz"
JOBS="${FUZZ_BUILD_JOBS:-2}"

echo "== fuzz build ($BUILD)"
# A tree configured from another source directory (the fuzzers once were a
# project of their own, fuzz/) cannot be reused.
if [ -f "$BUILD/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$BUILD/CMakeCache.txt"; then
    rm -rf "$BUILD"
fi
cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DMEBRIK_FUZZ=ON -DBUILD_TESTING=OFF -DMEBRIK_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target mebrik_fuzzers -j"$JOBS"

# Every target with a seed corpus, unless named on the command line.
if [ $# -gt 0 ]; then
    TARGETS=("$@")
else
    TARGETS=()
    for d in fuzz/corpus/*/; do TARGETS+=("$(basename "$d")"); done
fi

# Options per target. The codec must refuse a length field far beyond the
# input without allocating it: a single allocation above 128 MB fails the run.
options_for() {
    case "$1" in
    message_codec) echo "-rss_limit_mb=512 -malloc_limit_mb=128" ;;
    *) echo "-rss_limit_mb=1024" ;;
    esac
}

# A smaller quarantine keeps each run's memory modest on a shared machine.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/mebrik-fuzz.XXXXXX")"
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$BUILD/logs"

failed=0
rows=()
for t in "${TARGETS[@]}"; do
    bin="$BUILD/${t}_fuzzer"
    seeds="fuzz/corpus/$t"
    if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
        echo "fuzz: no target $t (want $bin and $seeds/)" >&2
        rows+=("$(printf '%-20s %12s %8s %10s %8s  %s' "$t" "-" "-" "-" "-" "MISSING")")
        failed=1
        continue
    fi
    corpus="$SCRATCH/$t"
    art="$BUILD/artifacts/$t"
    log="$BUILD/logs/$t.log"
    mkdir -p "$corpus" "$art"
    rm -f "$art"/crash-* "$art"/leak-* "$art"/timeout-* "$art"/oom-* "$art"/slow-unit-*
    cp -r "$seeds"/. "$corpus"/

    echo "== fuzz $t ($LIMIT_TEXT)"
    rc=0
    # shellcheck disable=SC2046
    (cd "$SCRATCH" && "$bin" "$LIMIT_ARG" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$art/" $(options_for "$t") "$corpus") >"$log" 2>&1 || rc=$?

    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
    if [ -z "$execs" ]; then
        execs="$(sed -n 's/^#\([0-9]*\)[[:space:]]*DONE.*/\1/p' "$log" | tail -n1)"
    fi
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)"
    # The last status line's coverage: "cov: N ft: M".
    cov="$(sed -n 's/^#[0-9].* cov: \([0-9]*\) ft: \([0-9]*\) .*/\1\/\2/p' "$log" | tail -n1)"
    crashes="$(find "$art" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
        -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
    result=ok
    if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
        result="FAIL (exit $rc, see $log)"
        failed=1
        [ "$crashes" -eq 0 ] && crashes="?"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzzer: )' "$log" | head -n 5 >&2 || true
        find "$art" -maxdepth 1 -type f | sed 's/^/  reproducer: /' >&2
    fi
    rows+=("$(printf '%-20s %12s %8s %10s %8s  %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
        "$crashes" "$result")")

    if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
        rm -rf "$BUILD/corpus/$t"
        mkdir -p "$BUILD/corpus"
        cp -r "$corpus" "$BUILD/corpus/$t"
    fi
done

echo
echo "each target: $LIMIT_TEXT"
printf '%-20s %12s %8s %10s %8s  %s\n' target executions exec/s cov/ft crashes result
for r in "${rows[@]}"; do echo "$r"; done
exit "$failed"
