#!/usr/bin/env bash
# Installs what is missing, builds the system and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_TESTS=OFF \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"

echo "Built. The agent has no tray icon or windows yet, so there is nothing to show; see README.md,"
echo "\"What it does not do\". The drive can be mounted by hand: docs/mount-tool.md."
