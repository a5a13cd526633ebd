#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Also builds the thread-sanitizer variant and runs the tests labelled "tsan" under it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=thread \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan || status=1
exit $status
