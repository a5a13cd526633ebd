#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the project needs.
# Idempotent: packages already present are skipped, so a second run costs a few dpkg queries.
#   scripts/setup.sh          build and test dependencies
#   scripts/setup.sh --bench  also the file systems the drive benchmark compares against
#   scripts/setup.sh --artwork  also the tools scripts/make-artwork.sh uses
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libpoco-dev
  libsqlite3-dev sqlite3
  libjsoncpp-dev
  libcurl4-openssl-dev
  libfuse3-dev fuse3 liburing-dev
  libwxgtk3.2-dev wx3.2-i18n libx11-dev libxss-dev libxtst-dev libsystemd-dev libgif-dev zlib1g-dev
  fonts-liberation2 fonts-noto-cjk xdg-utils dbus-daemon notification-daemon
  libsmbclient-dev smbclient
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool
  python3 # scripts/run.sh
  iproute2 util-linux procps psmisc
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(bindfs gocryptfs securefs curl)
fi
if [[ "${1:-}" == "--artwork" ]]; then
  packages+=(librsvg2-bin gifsicle) # scripts/make-artwork.sh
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

# The tests run their own smbd on loopback. The package must never leave a system smbd or nmbd
# running (nmbd broadcasts on real interfaces), so its services are kept from starting during the
# install and masked afterwards where systemd runs.
if ! dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: installing samba (services kept off)"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  if [[ -e $policy ]]; then had_policy=1; $SUDO cp -a "$policy" "$policy.tarvel-saved"; fi
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  rc=0
  $SUDO apt-get install -y -qq --no-install-recommends samba || rc=$?
  if ((had_policy)); then $SUDO mv -f "$policy.tarvel-saved" "$policy"; else $SUDO rm -f "$policy"; fi
  ((rc == 0)) || exit "$rc"
fi
if [[ -d /run/systemd/system ]]; then
  for unit in smbd nmbd samba-ad-dc; do
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
    $SUDO systemctl stop "$unit" 2>/dev/null || true
    $SUDO systemctl mask "$unit" >/dev/null 2>&1 || true
  done
fi
