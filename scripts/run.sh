#!/usr/bin/env bash
# Installs what is missing, builds and installs the Tarvel package, starts Kestrand and the agent
# for the desktop user. With no company server configured it first brings up the embedded demo
# (a fake company server and a file server on loopback). Ctrl-C ends everything it started.
#   scripts/run.sh          the company server when one is configured, else the demo
#   scripts/run.sh --demo   the demo for this run, whatever is configured
# docs/run.md tells the whole story; logs go to /var/log/tarvel-run/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

want_demo=0
case "${1:-}" in
"") ;;
--demo) want_demo=1 ;;
*)
  echo "usage: $0 [--demo]" >&2
  exit 2
  ;;
esac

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
# The desktop user runs the setup tool too, and the build tree may be where only root can go (a
# clone under /root): a copy that every user can run, which only root can change.
tools=$(mktemp -d /tmp/tarvel-run-tools.XXXXXX)
chmod 755 "$tools"
cleanup_steps+=("rm -rf '$tools'")
install -m 0755 "$repo/build/tests/fakes/tarvel-demo-setup" "$tools/"
setup_tool=$tools/tarvel-demo-setup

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
data="${TARVEL_DATA_DIR:-${XDG_DATA_HOME:-$home/.local/share}}/Tarvel"
# The setup tool run as the desktop user sees the settings as that user's agent does: the user's
# own first (an enrolment through the dialog), then the machine-wide ones (an administrator's).
user_env=(HOME="$home" ${TARVEL_PIPE_PATH:+TARVEL_PIPE_PATH=$TARVEL_PIPE_PATH}
  ${TARVEL_REGISTRY_DIR:+TARVEL_REGISTRY_DIR=$TARVEL_REGISTRY_DIR})
user_tool() { as_user env "${user_env[@]}" "$setup_tool" "$@"; }
field() { sed -n "s/^$1=//p" <<<"$2"; }
is_demo() { [[ $1 == demo && $2 == 127.0.0.1 ]]; }

# Earlier versions of this script named the demo's CA, a file of the desktop user's, in the
# machine-wide CAFile for the run; a run that was killed left it there, trusted by every user.
if [[ $("$setup_tool" ca-file) == "$data/demo/demo-ca.crt" ]]; then
  "$setup_tool" ca-file clear
  say "removed CAFile $data/demo/demo-ca.crt, left by an earlier run"
fi

status=$(user_tool status) || fail "the settings could not be read as $user"
account=$(field account "$status")
server=$(field server "$status")
machine=$("$setup_tool" status) || fail "the machine-wide settings could not be read"
machine_account=$(field account "$machine")
machine_server=$(field server "$machine")
demo=0
previous=
if ((want_demo)); then
  demo=1
  if [[ -n $server ]] && ! is_demo "$account" "$server"; then previous=$account; fi
elif [[ -n $server ]] && ! is_demo "$account" "$server"; then
  say "company server configured for $account: $server (no demo)"
elif [[ -n $machine_server ]] && ! is_demo "$machine_account" "$machine_server"; then
  # The administrator's server, hidden from this user by the user's own demo enrolment: it
  # replaces the demo for good.
  user_tool last-account "$machine_account" >>"$logs/demo.log" 2>&1 ||
    fail "the administrator's account $machine_account could not be made the last one; see $logs/demo.log"
  account=$machine_account
  server=$machine_server
  say "company server configured by the administrator for $account: $server (no demo from now on)"
else
  demo=1
fi
agent_env=()
if ((demo)); then
  demodir=$data/demo
  as_user mkdir -p "$demodir"
  chmod 700 "$data" "$demodir"
  # The demo's certificates are root's: a CA of the demo's own, made at the first run (and again
  # when it is about to expire), that vouches for 127.0.0.1 alone and whose key is deleted once it
  # has signed the server's certificate. Only this run's agent and the demo's enrolment trust it
  # (TARVEL_CA_FILE), never the machine-wide CAFile, which stays the administrator's.
  state=/var/lib/tarvel-run/demo
  install -d -o root -g root -m 0755 /var/lib/tarvel-run "$state"
  if ! [[ -f $state/demo-server.key ]] ||
    ! openssl x509 -checkend 86400 -noout -in "$state/demo-ca.crt" >/dev/null 2>&1 ||
    ! openssl x509 -noout -ext nameConstraints -in "$state/demo-ca.crt" 2>/dev/null | grep -q 'IP:127.0.0.1/'; then
    (umask 022 && bash tests/fakes/demo/make-demo-cert.sh 127.0.0.1 "$state") >>"$logs/demo.log" 2>&1 ||
      fail "the demo's certificates could not be made; see $logs/demo.log"
  fi
  install -m 0644 tests/fakes/demo/demo-scenario.json "$state/demo-scenario.json"
  # What the agent trusts beside the system's authorities in this run: the demo's CA and the
  # administrator's CAFile, so that a company server can be enrolled from the demo.
  trust=$state/trust.pem
  cat "$state/demo-ca.crt" >"$trust.new"
  admin_ca=$("$setup_tool" ca-file)
  if [[ -n $admin_ca ]]; then
    if openssl x509 -noout -in "$admin_ca" >/dev/null 2>&1; then
      cat "$admin_ca" >>"$trust.new"
    else
      say "CAFile $admin_ca is no PEM certificate file that can be read; this run does without it"
    fi
  fi
  chmod 0644 "$trust.new"
  mv -f "$trust.new" "$trust"
  agent_env+=("TARVEL_CA_FILE=$trust")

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
  setsid "$repo/build/tests/fakes/tarvel-fake-server" 127.0.0.1 "$state/demo-scenario.json" >"$logs/fake-server.log" 2>&1 &
  fake=$!
  cleanup_steps+=("stop_pid $fake 10")
  wait_for 30 port_answers 8443 || fail "the demo's company server did not start; see $logs/fake-server.log"

  # The demo account: enrolled once, and the last account again after a run on a company server.
  if ! is_demo "$account" "$server"; then
    if user_tool last-account demo >>"$logs/demo.log" 2>&1; then
      say "the demo account is the last account again"
    else
      say "enrolling the demo account"
      as_user env "${user_env[@]}" TARVEL_CA_FILE="$trust" "$setup_tool" enrol 127.0.0.1 demo >>"$logs/demo.log" 2>&1 ||
        fail "the demo account could not be enrolled; see $logs/demo.log"
    fi
  fi
  # --demo is for this run: the company server's account is the last one again afterwards, unless
  # another one was chosen meanwhile.
  if [[ -n $previous ]]; then
    restore_account() {
      local now
      now=$(field account "$(user_tool status)")
      [[ $now == demo ]] && user_tool last-account "$1" >>"$logs/demo.log" 2>&1 && say "$1 is the last account again"
    }
    cleanup_steps+=("restore_account '$previous'")
  fi
fi

# --- The desktop user's runtime folder: the drive's mount base, the X server's key, the bus ---
runtime="/run/user/$uid"
if [[ ! -d $runtime ]]; then
  runtime=$(mktemp -d /tmp/tarvel-run-runtime.XXXXXX)
  chown "$uid:$gid" "$runtime"
  chmod 700 "$runtime"
  cleanup_steps+=("rm -rf '$runtime'")
fi
# Runs a program as the desktop user in a session of its own, in the background.
as_user_bg() {
  setsid setpriv --reuid="$uid" --regid="$gid" --init-groups env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$runtime" "$@" &
}

# --- A display: the caller's, else a private Xvfb that only the desktop user and root may use ---
display="${DISPLAY:-}"
xauthority="${XAUTHORITY:-}"
headless=0
if [[ -z $display ]]; then
  headless=1
  # The server takes its key from a file of root's; the desktop user gets the same key in a file
  # of the user's own. Without the key no client is let in.
  xkeys=$(mktemp -d /tmp/tarvel-run-x.XXXXXX)
  cleanup_steps+=("rm -rf '$xkeys'")
  cookie=$(mcookie)
  install -m 0600 /dev/null "$xkeys/server"
  xauth -q -f "$xkeys/server" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
  exec 3>"$logs/xvfb.display"
  setsid Xvfb -displayfd 3 -auth "$xkeys/server" -screen 0 1280x800x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb=$!
  exec 3>&-
  cleanup_steps+=("stop_pid $xvfb 10")
  wait_for 30 test -s "$logs/xvfb.display" || fail "Xvfb did not start; see $logs/xvfb.log"
  display=":$(tr -d '\n' <"$logs/xvfb.display")"
  xauthority=$runtime/tarvel-run.Xauthority
  rm -f "$xauthority"
  install -m 0600 -o "$uid" -g "$gid" /dev/null "$xauthority"
  as_user env XAUTHORITY="$xauthority" xauth -q add "$display" MIT-MAGIC-COOKIE-1 "$cookie"
  unset cookie
  cleanup_steps+=("rm -f '$xauthority'")
  # What another terminal needs to reach this X server (the desktop user or root).
  printf 'export DISPLAY=%s XAUTHORITY=%s\n' "$display" "$xauthority" >"$logs/display.env"
  cleanup_steps+=("rm -f '$logs/display.env'")
  say "no display: running the agent under Xvfb on $display (key: $xauthority)"
fi

# --- A session bus, as a desktop session gives one: the agent's notifications go through it ---
bus_address="${DBUS_SESSION_BUS_ADDRESS:-}"
if ((headless)) || [[ -z $bus_address ]]; then
  bus=$runtime/tarvel-run.bus
  rm -f "$bus"
  as_user_bg dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus" >"$logs/dbus.log" 2>&1
  bus_pid=$!
  cleanup_steps+=("stop_pid $bus_pid 10; rm -f '$bus'")
  wait_for 10 test -S "$bus" || fail "the session bus did not start; see $logs/dbus.log"
  bus_address="unix:path=$bus"
  # Someone to show the notifications: a desktop has its own; this bus is the script's.
  notifier=/usr/lib/notification-daemon/notification-daemon
  if [[ -x $notifier ]]; then
    as_user_bg env DISPLAY="$display" ${xauthority:+XAUTHORITY=$xauthority} DBUS_SESSION_BUS_ADDRESS="$bus_address" \
      "$notifier" >"$logs/notification-daemon.log" 2>&1
    notifier_pid=$!
    cleanup_steps+=("stop_pid $notifier_pid 10")
  else
    say "no $notifier: notifications are not shown (scripts/setup.sh installs it)"
  fi
fi

# --- The agent, as the desktop user ---
agent_env+=("HOME=$home" "USER=$user" "LOGNAME=$user" "DISPLAY=$display" "XDG_RUNTIME_DIR=$runtime"
  "DBUS_SESSION_BUS_ADDRESS=$bus_address")
[[ -n $xauthority ]] && agent_env+=("XAUTHORITY=$xauthority")
for name in XDG_DATA_HOME XDG_CONFIG_HOME LANG LC_ALL TARVEL_PIPE_PATH TARVEL_REGISTRY_DIR TARVEL_DATA_DIR \
  TARVEL_MOUNT_BASE; do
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

# Once the drive is there, where it is and where the personal safe keeps its files, as they are
# for this user.
watch_drive() {
  local m local_folder
  while kill -0 "$agent" 2>/dev/null; do
    # The drive is the folder of its letter; the share mount beside it is "net".
    m=$(awk -v base="$mount_base/" 'index($5, base) == 1 && length($5) == length(base) + 1 { print $5; exit }' \
      /proc/self/mountinfo)
    if [[ -n $m ]]; then
      status=$(user_tool status) || return 0
      local_folder=$(field local "$status")
      say "the drive is mounted at $m"
      say "the personal safe keeps its files, encrypted, in ${local_folder:-$home/Tarvel}/MySafebox/$(field account "$status")"
      return 0
    fi
    sleep 1
  done
}
watch_drive &
watcher=$!
cleanup_steps+=("stop_pid $watcher 5")

if ((demo)); then
  cat <<EOF

  The demo is up. Sign in as  demo  with the password  demo-password  (Enter signs in).
  The drive then appears at $mount_base/<letter>, with the boxes Team, Confidential (encrypted),
  Handbook (read-only) and the personal safe; file managers show it as a bookmark.
  To leave the demo: "Switch account", Customize, the company server's address, the account, Enable.
EOF
fi
if ((headless)); then
  shot=$logs/sign-in.png
  export DISPLAY=$display XAUTHORITY=$xauthority
  if timeout 120 xdotool search --sync --onlyvisible --name '^Login$' >/dev/null 2>&1; then
    sleep 1 # the dialog's first paint
    "$repo/build/tests/fakes/tarvel-screenshot" "$shot" >>"$logs/demo.log" 2>&1 &&
      say "the sign-in dialog appeared; a screenshot is in $shot"
  else
    say "the sign-in dialog did not appear within 2 minutes; see $logs/agent.log"
  fi
  who=$user
  ((uid)) && who+=" or root"
  say "to reach its screen from another terminal (as $who): . $logs/display.env"
fi
say "running; Ctrl-C ends everything started here"
wait "$agent" || true
say "the agent ended"
