#!/usr/bin/env bash
# Builds the Debian package of Tarvel: the agent in /opt/tarvel (linked from /usr/bin/tarvel), its
# drive helper, Kestrand in /usr/sbin with its systemd unit, the menu entry and the auto-start entry
# (docs/install.md). Prints the package's path on its last line.
#   scripts/make-package.sh [BUILD_FOLDER]     (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build-package}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_PACKAGE=ON \
  -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${TARVEL_BUILD_JOBS:-$(nproc)}"
rm -f "$build"/package/tarvel_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/package/tarvel_*.deb
