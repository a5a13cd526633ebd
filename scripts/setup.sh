#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the project needs.
# Idempotent: packages already present are skipped, so a second run costs a few dpkg queries.
#   scripts/setup.sh          build and test dependencies
#   scripts/setup.sh --bench  also the file systems the drive benchmark compares against
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libpoco-dev
  libsqlite3-dev sqlite3
  libjsoncpp-dev
  libcurl4-openssl-dev
  libfuse3-dev fuse3 liburing-dev
  libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  iproute2 util-linux procps psmisc
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(bindfs gocryptfs securefs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
