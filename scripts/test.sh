#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Then runs the whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# tests labelled "tsan" under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=address \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_SANITIZE=thread \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
ASAN_OPTIONS="detect_leaks=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan || status=1
exit $status
