#!/bin/bash
# Sets the machine up, builds mebrikd and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

JOBS="$(nproc)"
# Guest tests must run here: a missing guest is a failure, not a skip.
export MEBRIK_REQUIRE_GUEST=1

echo "== build (warnings as errors)"
cmake -S . -B build -DMEBRIK_WERROR=ON -DBUILD_TESTING=ON
cmake --build build -j"$JOBS"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$JOBS"
