#!/usr/bin/env bash
# Installs what is missing, builds the system and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_TESTS=OFF \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"

if [[ -x build/agent/Tarvel ]]; then
  exec build/agent/Tarvel "$@"
fi
echo "Built. The agent program is not part of this build yet; see README.md, \"What it does not do\"."
