#!/usr/bin/env bash
# as-desktop-user.sh [--with NAME=PROGRAM]... PROGRAM [ARGUMENT]...
#
# Runs a test program as the desktop user would run the agent: as nobody (uid and gid 65534, no
# supplementary groups, no capabilities), mounting through the set-user-id fusermount3. Run as
# root (as CTest runs here); run by anyone else it only runs the program, as that user already is
# unprivileged.
#
# The build tree may lie where nobody cannot reach (a clone under /root), so PROGRAM and each
# --with PROGRAM are linked (or copied) into a private folder nobody can read, and NAME is set to
# the copy's path for the test to start it. HOME and TMPDIR point into that folder; it goes when
# the program ends, after anything still mounted below it is detached and every process the
# program left in its session is killed.
#
# /dev/fuse is made 0666 where a container left it 0600: that is the mode Debian's udev rules give
# it on a real machine, so it is set once and left so (other tests may be using it meanwhile).
set -euo pipefail

withs=()
while [[ $# -gt 0 && $1 == --with ]]; do
    withs+=("$2")
    shift 2
done
[[ $# -ge 1 ]] || { echo "usage: $0 [--with NAME=PROGRAM]... PROGRAM [ARGUMENT]..." >&2; exit 2; }

if [[ $(id -u) != 0 ]]; then
    for with in "${withs[@]}"; do export "$with"; done
    exec "$@"
fi

if [[ -c /dev/fuse && $(stat -c %a /dev/fuse) != 666 ]]; then
    chmod 0666 /dev/fuse
fi

stage=$(mktemp -d /tmp/tarvel-desktop-user.XXXXXX)
child=
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [[ -n $child ]]; then
        kill -KILL -- "-$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    # Whatever is still mounted below the folder is this run's: detach it before removing, so
    # nothing is removed through a live mount.
    local mounts
    mounts=$(awk -v base="$stage/" 'index($5, base) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
    for m in $mounts; do umount -l -- "$(printf '%b' "$m")" 2>/dev/null || true; done
    rm -rf --one-file-system -- "$stage"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

chmod 0755 "$stage"
install -d -o 65534 -g 65534 -m 0700 "$stage/home" "$stage/tmp"
place() { # place SOURCE: prints the path of its copy in the stage
    local target=$stage/$(basename -- "$1")
    ln -- "$1" "$target" 2>/dev/null || cp -- "$1" "$target"
    chmod a+rx "$target"
    printf '%s\n' "$target"
}
env=(HOME="$stage/home" TMPDIR="$stage/tmp" USER=nobody LOGNAME=nobody)
for with in "${withs[@]}"; do
    env+=("${with%%=*}=$(place "${with#*=}")")
done
program=$(place "$1")
shift

cd "$stage"
# A session of its own, so everything the program leaves behind can be ended with it.
setsid setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
    env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME "${env[@]}" "$program" "$@" &
child=$!
set +e
wait "$child"
status=$?
set -e
kill -KILL -- "-$child" 2>/dev/null || true
child=
exit "$status"
