#!/usr/bin/env bash
# Installs what is missing, builds and installs the Tarvel package, starts Kestrand and the agent
# for the desktop user. With no company server configured it first brings up the embedded demo
# (a fake company server and a file server on loopback). Ctrl-C ends everything it started.
# docs/run.md tells the whole story; logs go to /var/log/tarvel-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# Root installs the package and runs the service; the agent runs as the user who called sudo.
if [[ $EUID -ne 0 ]]; then
  exec sudo --preserve-env "$0" "$@"
fi

logs=/var/log/tarvel-run
mkdir -p "$logs"
say() { printf 'run: %s\n' "$*"; }
fail() { printf 'run: %s\n' "$*" >&2; exit 1; }

user="${SUDO_USER:-$(id -un)}"
IFS=: read -r _ _ uid gid _ home _ < <(getent passwd "$user") || fail "no such user: $user"
as_user() {
  if [[ $uid -eq $EUID ]]; then "$@"; else runuser -u "$user" -- "$@"; fi
}

# --- Everything started below is ended here, last started first. Each program runs in a session of
# its own (setsid), so that Ctrl-C in the terminal reaches only this script, which ends them in order.
cleanup_steps=()
cleaning=0
cleanup() {
  ((cleaning)) && return
  cleaning=1
  trap '' INT TERM
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[$i]}" || true; done
}
trap cleanup EXIT
trap 'echo; say "stopping"; exit 130' INT TERM
# Ends a process started here: SIGTERM, then SIGKILL after `bound` seconds.
stop_pid() {
  local pid=$1 bound=${2:-20} i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < bound * 10; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- Build and install ---
say "installing build dependencies (log: $logs/setup.log)"
bash scripts/setup.sh >"$logs/setup.log" 2>&1 || fail "scripts/setup.sh failed; see $logs/setup.log"
say "building the package (log: $logs/build.log)"
deb=$(bash scripts/make-package.sh 2>>"$logs/build.log" | tee -a "$logs/build.log" | tail -n 1) ||
  fail "the package build failed; see $logs/build.log"
[[ -f $deb ]] || fail "no package was made; see $logs/build.log"
say "installing $deb"
dpkg -i "$deb" >>"$logs/build.log" 2>&1 || fail "dpkg -i failed; see $logs/build.log"
# The demo's programs come from the test build, which is kept apart from the package's.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$logs/build.log" 2>&1
cmake --build build --target tarvel-fake-server tarvel-demo-setup tarvel-screenshot >>"$logs/build.log" 2>&1 ||
  fail "the demo's programs did not build; see $logs/build.log"
setup_tool=$repo/build/tests/fakes/tarvel-demo-setup

# --- The service ---
pipe="${TARVEL_PIPE_PATH:-/run/kestrand/KestrandPipe}"
answers() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(2)
s.connect(sys.argv[1])' "$pipe" 2>/dev/null
}
wait_for() { # seconds, command...
  local bound=$1 i
  shift
  for ((i = 0; i < bound * 10; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
if [[ -n ${TARVEL_REGISTRY_DIR:-} ]]; then
  # A registry of its own: the installation's record goes there too, as the package's
  # maintainer script writes it into the machine's.
  /opt/tarvel/libexec/tarvel/tarvel-install-registry register /opt/tarvel/uninstall
fi
if [[ -d /run/systemd/system && -z ${TARVEL_PIPE_PATH:-}${TARVEL_REGISTRY_DIR:-} ]]; then
  say "starting Kestrand through systemd"
  systemctl restart kestrand.service
  wait_for 30 answers || fail "Kestrand did not start; see journalctl -u kestrand"
elif answers; then
  say "Kestrand already answers on $pipe"
else
  say "starting Kestrand in the background (log: $logs/kestrand.log)"
  mkdir -p "$(dirname "$pipe")"
  TARVEL_PIPE_MODE=0666 setsid /usr/sbin/Kestrand >"$logs/kestrand.log" 2>&1 &
  kestrand=$!
  cleanup_steps+=("stop_pid $kestrand 20; say 'Kestrand stopped'")
  wait_for 30 answers || fail "Kestrand did not start; see $logs/kestrand.log"
fi

# --- The embedded demo, unless a company server is configured ---
status=$("$setup_tool" status)
account=$(sed -n 's/^account=//p' <<<"$status")
server=$(sed -n 's/^server=//p' <<<"$status")
demo=0
if [[ -z $server || ( $account == demo && $server == 127.0.0.1 ) ]]; then demo=1; fi
data="${TARVEL_DATA_DIR:-${XDG_DATA_HOME:-$home/.local/share}}/Tarvel"
agent_env=()
if ((demo)); then
  demodir=$data/demo
  as_user mkdir -p "$demodir"
  chmod 700 "$data" "$demodir"
  # A CA of the demo's own, made at the first run (and again when it is about to expire); its
  # key is deleted once it has signed the server's certificate.
  if ! [[ -f $demodir/demo-server.key ]] ||
    ! openssl x509 -checkend 86400 -noout -in "$demodir/demo-ca.crt" >/dev/null 2>&1; then
    as_user bash tests/fakes/demo/make-demo-cert.sh 127.0.0.1 "$demodir" >>"$logs/demo.log" 2>&1
  fi
  as_user cp tests/fakes/demo/demo-scenario.json "$demodir/demo-scenario.json"

  # The file server the profile's boxes live on: smbd on loopback only, with a configuration and
  # state of its own, in a PID namespace so that its helpers end with it. No NetBIOS, no broadcast.
  share=$demodir/share
  mkdir -p "$share/Team" "$share/Confidential" "$share/Handbook"
  [[ -f $share/Handbook/Welcome.txt ]] ||
    printf 'Welcome to the Tarvel demo.\nThis box is read-only; Team is plain, Confidential is encrypted.\n' \
      >"$share/Handbook/Welcome.txt"
  smbdir=$(mktemp -d /tmp/tarvel-run-smbd.XXXXXX)
  cleanup_steps+=("rm -rf '$smbdir'")
  smbport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$smbdir"/{private,lock,state,cache,ncalrpc}
  cat >"$smbdir/smb.conf" <<EOF
[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $smbport
  disable netbios = yes
  multicast dns register = no
  server role = standalone server
  server min protocol = SMB2_02
  map to guest = never
  passdb backend = tdbsam:$smbdir/private/passdb.tdb
  private dir = $smbdir/private
  lock directory = $smbdir/lock
  state directory = $smbdir/state
  cache directory = $smbdir/cache
  pid directory = $smbdir
  ncalrpc dir = $smbdir/ncalrpc
  log file = $logs/smbd.log
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[demo]
  path = $share
  read only = no
  force user = $user
EOF
  chown -R "$uid:$gid" "$share"
  printf 'demo-share-password\ndemo-share-password\n' |
    smbpasswd -c "$smbdir/smb.conf" -s -a nobody >>"$logs/demo.log" 2>&1 || fail "smbpasswd failed; see $logs/demo.log"
  setsid unshare --pid --fork --kill-child smbd --foreground --no-process-group -s "$smbdir/smb.conf" \
    >>"$logs/smbd.log" 2>&1 &
  smbd=$!
  cleanup_steps+=("stop_pid $smbd 10")
  port_answers() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
  wait_for 60 port_answers "$smbport" || fail "smbd did not start; see $logs/smbd.log"
  agent_env+=("TARVEL_SMB_PORT=$smbport")

  # The fake company server on 127.0.0.1:8443, the port the agent's server address implies.
  port_answers 8443 && fail "127.0.0.1:8443 is taken; the demo's company server needs it"
  setsid "$repo/build/tests/fakes/tarvel-fake-server" 127.0.0.1 "$demodir/demo-scenario.json" >"$logs/fake-server.log" 2>&1 &
  fake=$!
  cleanup_steps+=("stop_pid $fake 10")
  wait_for 30 port_answers 8443 || fail "the demo's company server did not start; see $logs/fake-server.log"

  # The demo CA is trusted through CAFile for this run only; what was there before comes back.
  old_ca=$("$setup_tool" ca-file)
  "$setup_tool" ca-file set "$demodir/demo-ca.crt"
  if [[ -n $old_ca ]]; then
    cleanup_steps+=("'$setup_tool' ca-file set '$old_ca'")
  else
    cleanup_steps+=("'$setup_tool' ca-file clear")
  fi
  if [[ $account != demo || $server != 127.0.0.1 ]]; then
    say "enrolling the demo account"
    as_user env ${TARVEL_PIPE_PATH:+TARVEL_PIPE_PATH=$TARVEL_PIPE_PATH} \
      ${TARVEL_REGISTRY_DIR:+TARVEL_REGISTRY_DIR=$TARVEL_REGISTRY_DIR} "$setup_tool" enrol 127.0.0.1 demo \
      >>"$logs/demo.log" 2>&1 || fail "the demo account could not be enrolled; see $logs/demo.log"
  fi
else
  say "company server configured for $account: $server (no demo)"
fi

# --- A display: the caller's, else a private Xvfb ---
display="${DISPLAY:-}"
headless=0
if [[ -z $display ]]; then
  headless=1
  exec 3>"$logs/xvfb.display"
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb=$!
  exec 3>&-
  cleanup_steps+=("stop_pid $xvfb 10")
  wait_for 30 test -s "$logs/xvfb.display" || fail "Xvfb did not start; see $logs/xvfb.log"
  display=":$(tr -d '\n' <"$logs/xvfb.display")"
  say "no display: running the agent under Xvfb on $display"
fi

# --- The agent, as the desktop user ---
runtime="/run/user/$uid"
if [[ ! -d $runtime ]]; then
  runtime=$(mktemp -d /tmp/tarvel-run-runtime.XXXXXX)
  chown "$uid:$gid" "$runtime"
  chmod 700 "$runtime"
  cleanup_steps+=("rm -rf '$runtime'")
fi
agent_env+=("HOME=$home" "USER=$user" "LOGNAME=$user" "DISPLAY=$display" "XDG_RUNTIME_DIR=$runtime")
for name in XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME LANG LC_ALL TARVEL_PIPE_PATH \
  TARVEL_REGISTRY_DIR TARVEL_DATA_DIR TARVEL_MOUNT_BASE; do
  [[ -n ${!name:-} ]] && agent_env+=("$name=${!name}")
done
mount_base="${TARVEL_MOUNT_BASE:-$runtime/tarvel}"
say "starting Tarvel as $user (log: $logs/agent.log)"
# setpriv replaces itself with the agent, so the signal at the end reaches the agent itself.
setsid setpriv --reuid="$uid" --regid="$gid" --init-groups env -i PATH=/usr/local/bin:/usr/bin:/bin \
  "${agent_env[@]}" /opt/tarvel/Tarvel >"$logs/agent.log" 2>&1 &
agent=$!
# The agent takes its drive and bookmark away when it ends; a killed one leaves its mounts to the
# unmount below.
cleanup_steps+=("stop_pid $agent 60; leftover_mounts")
leftover_mounts() {
  local m
  while read -r m; do
    say "unmounting $m, left behind"
    fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done < <(awk -v base="$mount_base/" 'index($5, base) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
}

if ((demo)); then
  cat <<EOF

  The demo is up. Sign in as  demo  with the password  demo-password  (Enter signs in).
  The drive then appears at $mount_base/<letter>, with the boxes Team, Confidential (encrypted),
  Handbook (read-only) and the personal safe; file managers show it as a bookmark.
EOF
fi
if ((headless)); then
  shot=$logs/sign-in.png
  if DISPLAY=$display timeout 120 xdotool search --sync --onlyvisible --name '^Login$' >/dev/null 2>&1; then
    sleep 1 # the dialog's first paint
    DISPLAY=$display "$repo/build/tests/fakes/tarvel-screenshot" "$shot" >>"$logs/demo.log" 2>&1 &&
      say "the sign-in dialog appeared; a screenshot is in $shot"
  else
    say "the sign-in dialog did not appear within 2 minutes; see $logs/agent.log"
  fi
  say "drive it with: DISPLAY=$display xdotool ...  (no screen here)"
fi
say "running; Ctrl-C ends everything started here"
wait "$agent" || true
say "the agent ended"
