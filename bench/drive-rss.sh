#!/usr/bin/env bash
# Resident memory of the drive under steady load: mounts a level box with encrypted names through
# tarvel-mount-tool (requests over io_uring where the kernel offers it; TARVEL_FUSE_URING=0 keeps
# them on the FUSE device), then creates, reads and deletes small files in it for BENCH_MINUTES
# (default 3) and prints the tool's VmRSS and its anonymous part (RssAnon: the heap and stacks; the
# rest is library pages, touched once) every BENCH_SAMPLE_SECONDS (default 15), together with the
# access records stored so far. Every operation is also an access record, so the access-log writer
# is under load too.
#
#   bench/drive-rss.sh [BUILD-DIR]      (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tool=$build/tests/drive/mount/tarvel-mount-tool
minutes=${BENCH_MINUTES:-3}
sample=${BENCH_SAMPLE_SECONDS:-15}
[[ -x $tool ]] || { echo "drive-rss: $tool is missing; build first" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-rss.XXXXXX")
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  mountpoint -q "$root/mnt" && umount -l "$root/mnt" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/team" "$root/home"
key=$(head -c 32 /dev/urandom | base64)
cat > "$root/drive.json" <<JSON
{"volumeLabel": "Tarvel", "personalLevel": 3, "nameKey": "$key", "accessLogDb": "$root/log.db",
 "levelKeys": {"3": "$key", "255": "$key"},
 "boxes": [{"name": "Team", "path": "$root/team", "level": 3, "encryptNames": true}]}
JSON
XDG_CONFIG_HOME=$root/home "$tool" "$root/drive.json" "$root/mnt" > "$root/tool.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do grep -q "mounted" "$root/tool.log" && break; sleep 0.05; done
grep -q "mounted" "$root/tool.log" || { cat "$root/tool.log" >&2; exit 1; }

rows() { sqlite3 -cmd ".timeout 5000" "$root/log.db" "SELECT count(*) FROM accessLog;" 2>/dev/null || echo "?"; }
(
  end=$((SECONDS + minutes * 60))
  while ((SECONDS < end)); do
    for i in $(seq 1 100); do
      echo "content $i" > "$root/mnt/Team/f$i"
      cat "$root/mnt/Team/f$i" > /dev/null
    done
    rm -f "$root/mnt/Team"/f*
  done
) &
load=$!
status() { awk '/^(VmRSS|RssAnon):/ {printf "%12s", $2}' /proc/$pid/status; }
printf "%8s %12s %12s %12s\n" seconds "VmRSS kB" "RssAnon kB" records
start=$SECONDS
while kill -0 "$load" 2>/dev/null; do
  printf "%8d %s %12s\n" $((SECONDS - start)) "$(status)" "$(rows)"
  sleep "$sample"
done
wait "$load"
printf "%8d %s %12s\n" $((SECONDS - start)) "$(status)" "$(rows)"
