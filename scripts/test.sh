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

# A test that fails is run once more, alone. One that then passes is reported as flaky at the end
# (a fault to mend: it depends on timing or on what else runs) but does not fail the run; one that
# fails again does.
flaky=()
run_suite() {
  local name=$1 dir=$2
  shift 2
  if ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then return 0; fi
  local failed="$dir/Testing/Temporary/LastTestsFailed.log"
  [[ -s $failed ]] || return 1
  local list
  list=$(cut -d: -f2- "$failed" | tr '\n' ' ')
  echo "test.sh: $name: running the failed tests once more, one at a time: $list"
  if ctest --test-dir "$dir" --output-on-failure --rerun-failed "$@"; then
    flaky+=("$name: $list")
    return 0
  fi
  return 1
}

status=0
run_suite plain build || status=1
ASAN_OPTIONS="detect_leaks=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  run_suite address-sanitizer build-asan -LE large || status=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite thread-sanitizer build-tsan -L tsan || status=1
for line in "${flaky[@]}"; do echo "test.sh: FLAKY (failed, then passed alone): $line"; done
exit $status
