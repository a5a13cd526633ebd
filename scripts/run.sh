#!/usr/bin/env bash
# Installs what is missing, builds the system and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_TESTS=OFF \
  -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"

# The service first, unless one already answers on its socket.
pipe="${TARVEL_PIPE_PATH:-/run/kestrand/KestrandPipe}"
answers() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(2)
s.connect(sys.argv[1])' "$pipe" 2>/dev/null
}
if ! answers; then
  log="${TMPDIR:-/tmp}/kestrand-run.log"
  echo "Starting Kestrand (its output in $log)."
  SUDO=""
  [[ $EUID -ne 0 ]] && SUDO="sudo"
  $SUDO nohup build/service/Kestrand >"$log" 2>&1 &
  for _ in $(seq 100); do answers && break; sleep 0.1; done
  answers || { echo "Kestrand did not start; see $log." >&2; exit 1; }
fi

# The tray agent: one copy per desktop user; it needs a graphical session (DISPLAY).
# The drive's helper of this build (an installed agent finds its own in libexec).
export TARVEL_DRIVE_HELPER="${TARVEL_DRIVE_HELPER:-$PWD/build/drive/host/tarvel-drive}"
exec build/agent/app/Tarvel "$@"
