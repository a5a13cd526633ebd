#!/usr/bin/env bash
# Streaming write and read through the share mount, through the drive on top of it, and with
# smbclient put and get, against one smbd that the benchmark runs on 127.0.0.1 and stops at the end
# (tests/support/SambaServer: its own configuration, no NetBIOS). Prints the figures; never fails
# on them. The goal: the share mount no slower than smbclient on either figure.
#
#   bench/share-bench.sh [BUILD-DIR]      (default: build; as root, like the tests)
# Environment: BENCH_STREAM_MIB (128).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bench=$build/bench/share/share_bench
[[ -x $bench ]] || { echo "share-bench: $bench is missing; build first (ninja -C $build share_bench)" >&2; exit 2; }
command -v smbd >/dev/null && command -v smbclient >/dev/null ||
  { echo "share-bench: smbd and smbclient are needed; run scripts/setup.sh" >&2; exit 2; }
exec "$bench" "${BENCH_STREAM_MIB:-128}"
