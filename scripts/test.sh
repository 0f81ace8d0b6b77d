#!/bin/bash
# Sets the machine up, builds mebrikd and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

JOBS="$(nproc)"
# Guest tests must run here: a missing guest is a failure, not a skip.
export MEBRIK_REQUIRE_GUEST=1

echo "== C and C++ formatted as .clang-format says"
bash scripts/format.sh --check

echo "== build (warnings as errors)"
cmake -S . -B build -DMEBRIK_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j"$JOBS"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$JOBS"

echo "== Debian packages: build, lintian, contents"
bash scripts/package.sh build-deb
echo "== the packages installed with dpkg and run by systemd, in the guest"
for t in installed_service_test secure_service_test discovery_service_test; do
  MEBRIK_GUEST_SYSTEMD=1 MEBRIK_GUEST_TIMEOUT=600 tests/guest/run-in-guest.sh \
    bash "tests/deploy/$t.sh" "$ROOT/build-deb"
done

# The unit tests again under sanitizers, each in a build of its own that
# builds only the unit test targets (Fast DDS is not instrumented, and the
# unit tests do not touch it). clang: one runtime carries AddressSanitizer
# and UndefinedBehaviorSanitizer, so a report of either ends the test, and
# the tests' log capture hands the report on to the output.
SAN_CC="${MEBRIK_SAN_CC:-clang-14}"
SAN_CXX="${MEBRIK_SAN_CXX:-clang++-14}"

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
CC="$SAN_CC" CXX="$SAN_CXX" cmake -S . -B build-asan -DBUILD_TESTING=ON -DMEBRIK_WERROR=ON \
  -DMEBRIK_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
cmake --build build-asan --target mebrik_unit_tests -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L '^unit' --no-tests=error --output-on-failure -j"$JOBS"

echo "== threaded unit tests under ThreadSanitizer"
CC="$SAN_CC" CXX="$SAN_CXX" cmake -S . -B build-tsan -DBUILD_TESTING=ON -DMEBRIK_WERROR=ON \
  -DMEBRIK_SANITIZE=thread
cmake --build build-tsan --target mebrik_unit_tests -j"$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L '^unit-threads$' --no-tests=error --output-on-failure -j"$JOBS"

echo "== fuzzers, 20 s each (fuzz/README.md)"
FUZZ_BUILD_JOBS="$JOBS" bash scripts/fuzz.sh 20

echo "== benchmarks, short run (they print figures and judge none; bench/README.md)"
bash bench/run.sh --short
