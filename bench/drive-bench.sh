#!/usr/bin/env bash
# Compares the drive with its peers on backing folders in /dev/shm, in one run:
#   plain tmpfs, bindfs (plain FUSE pass-through), gocryptfs, securefs, and the drive (a level box
#   with encrypted names, mounted by tarvel-mount-tool).
# The drive takes FUSE requests over io_uring where the kernel offers it: for the run the script
# turns the fuse module's enable_uring on (and back as it was at the end), and measures the drive
# a second time with requests over the FUSE device ("drive-dev"), as on a kernel that does not
# offer it. BENCH_FUSE_URING=0 leaves the setting alone.
# Each gets the same workload (bench/drive/FsBench.cpp): a streaming write (1 MiB blocks, fsync),
# a streaming read with caches dropped, then small files created, read, stat-walked and deleted.
# Then, on the same mount: BENCH_PAR_PROCS (8) processes at once each write a file of BENCH_PAR_MIB
# (64) MiB and, caches dropped, read it back (aggregate MiB/s); BENCH_MANY (20000) empty files are
# made in one folder and, caches dropped each time, listed by `find` and by `ls -l` (entries/s).
# Last, the peak resident memory (VmHWM) of the process serving the mount: the drive's helper
# (tarvel-drive), bindfs, gocryptfs, securefs; and what it holds at the end (VmRSS), after the
# listings (which carry only small requests) and a pause of one second.
# Prints the figures and the drive's ratio to the best encrypting peer (gocryptfs, securefs); for
# the memory figures, to the lower of the two.
# With BENCH_ROUNDS above 1 the five take turns round after round (each mounted afresh) and the
# table holds each figure's median: on a shared machine one round moves by tens of per cent.
#
#   bench/drive-bench.sh [BUILD-DIR]      (default: build; run as root so caches can be dropped)
# Environment: BENCH_STREAM_MIB (512), BENCH_FILES (2000), BENCH_ROUNDS (1), BENCH_ROOT (/dev/shm),
# BENCH_FUSE_URING (1), BENCH_PAR_PROCS (8), BENCH_PAR_MIB (64), BENCH_MANY (20000).
# The peers come from Debian: scripts/setup.sh --bench installs them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tool=$build/tests/drive/mount/tarvel-mount-tool
# The tool's drive is served by the helper the build made.
export TARVEL_DRIVE_HELPER=$build/drive/host/tarvel-drive
fsbench=$build/bench/drive/drive_fs_bench
stream_mib=${BENCH_STREAM_MIB:-512}
files=${BENCH_FILES:-2000}
par_procs=${BENCH_PAR_PROCS:-8}
par_mib=${BENCH_PAR_MIB:-64}
many=${BENCH_MANY:-20000}

for exe in "$tool" "$TARVEL_DRIVE_HELPER" "$fsbench"; do
  [[ -x $exe ]] || { echo "drive-bench: $exe is missing; build first (ninja -C $build)" >&2; exit 2; }
done
for peer in bindfs gocryptfs securefs; do
  command -v "$peer" >/dev/null || { echo "drive-bench: $peer is missing; run scripts/setup.sh --bench" >&2; exit 2; }
done

root=$(mktemp -d "${BENCH_ROOT:-/dev/shm}/tarvel-bench.XXXXXX")
pids=()
mounts=()
uring_param=/sys/module/fuse/parameters/enable_uring
uring_saved=""
cleanup() {
  if [[ -n $uring_saved ]]; then echo "$uring_saved" >"$uring_param"; fi
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" 2>/dev/null && { fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

wait_mounted() { # folder
  for _ in $(seq 1 200); do
    mountpoint -q "$1" && return 0
    sleep 0.05
  done
  echo "drive-bench: $1 did not mount" >&2
  return 1
}

unmount() { # folder
  fusermount3 -u "$1" 2>/dev/null || umount "$1"
}

rounds=${BENCH_ROUNDS:-1}
declare -A result # "fs round" -> six figures
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

# Entries per second of one listing command over the large folder, caches dropped first; checks
# that it saw every entry.
list_rate() { # folder command...
  local dir=$1 start end lines
  shift
  drop_caches
  start=$(date +%s%N)
  lines=$("$@" "$dir" | wc -l)
  end=$(date +%s%N)
  # find prints the folder itself, ls -l a "total" line.
  ((lines == many + 1)) || { echo "drive-bench: $* $dir listed $((lines - 1)) of $many entries" >&2; exit 1; }
  awk -v n="$many" -v ns=$((end - start)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
}

# Peak and present resident memory in MiB of the process serving a mount; 0 0 for none.
memory_mib() { # pid
  [[ -n ${1:-} && -r /proc/$1/status ]] || { echo 0 0; return; }
  awk '/^VmHWM:/ { peak = $2 } /^VmRSS:/ { now = $2 } END { printf "%.0f %.0f", peak / 1024, now / 1024 }' \
    "/proc/$1/status"
}

# The process whose command line names a folder (the peers name their mount folder).
server_of() { # folder
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -- " $1 " && { echo "${p#/proc/}"; return; }
  done
}

run() { # name folder [server-pid]
  local line par found listed
  line=$("$fsbench" "$2" "$stream_mib" "$files" | grep '^RESULT')
  par=$("$fsbench" --parallel "$2" "$par_procs" "$par_mib" | grep '^PARALLEL')
  "$fsbench" --many "$2" "$many"
  found=$(list_rate "$2/many" find)
  listed=$(list_rate "$2/many" ls -l)
  sleep 1
  result[$1 $round]="${line#RESULT } ${par#PARALLEL } $found $listed $(memory_mib "${3:-}")"
  echo "  round $round, $1: ${result[$1 $round]}" >&2
}

echo "drive-bench: $stream_mib MiB stream, $files files of 4 KiB, $par_procs x $par_mib MiB in parallel," \
  "$many entries listed, $rounds round(s), backing in $root" >&2

order=(tmpfs bindfs gocryptfs securefs drive)
if [[ ${BENCH_FUSE_URING:-1} != 0 && -w $uring_param ]]; then
  uring_saved=$(cat "$uring_param")
  echo Y >"$uring_param"
  order+=(drive-dev)
fi

bench_tmpfs() {
  mkdir -p "$root/tmpfs"
  run tmpfs "$root/tmpfs"
  rm -rf "$root/tmpfs"
}

# bindfs: FUSE without encryption.
bench_bindfs() {
  rm -rf "$root/bindfs-back"
  mkdir -p "$root/bindfs-back" "$root/bindfs"
  mounts+=("$root/bindfs")
  bindfs "$root/bindfs-back" "$root/bindfs"
  wait_mounted "$root/bindfs"
  run bindfs "$root/bindfs" "$(server_of "$root/bindfs")"
  unmount "$root/bindfs"
}

# gocryptfs (low scrypt cost: only the mount is slower with the default).
bench_gocryptfs() {
  rm -rf "$root/gocryptfs-back"
  mkdir -p "$root/gocryptfs-back" "$root/gocryptfs"
  gocryptfs -q -init -scryptn 10 -extpass "echo bench-password" "$root/gocryptfs-back"
  mounts+=("$root/gocryptfs")
  gocryptfs -q -extpass "echo bench-password" "$root/gocryptfs-back" "$root/gocryptfs" 2>/dev/null
  wait_mounted "$root/gocryptfs"
  run gocryptfs "$root/gocryptfs" "$(server_of "$root/gocryptfs")"
  unmount "$root/gocryptfs"
}

# securefs (format 4, its default).
bench_securefs() {
  rm -rf "$root/securefs-back"
  mkdir -p "$root/securefs-back" "$root/securefs"
  securefs create --pass bench-password --pbkdf pkcs5-pbkdf2-hmac-sha256 -r 1000 "$root/securefs-back" >/dev/null
  mounts+=("$root/securefs")
  securefs mount -b --pass bench-password "$root/securefs-back" "$root/securefs" >/dev/null 2>&1
  wait_mounted "$root/securefs"
  run securefs "$root/securefs" "$(server_of "$root/securefs")"
  unmount "$root/securefs"
}

# The drive: one level box with encrypted names. drive-dev keeps its requests on the FUSE device.
bench_drive() { # [dev]
  local name=drive transport=()
  [[ ${1:-} == dev ]] && { name=drive-dev; transport=(TARVEL_FUSE_URING=0); }
  rm -rf "$root/drive-back" "$root/_ZQPARecord.db"
  mkdir -p "$root/drive-back" "$root/drive"
  key() { head -c 32 /dev/urandom | base64 -w0; }
  cat >"$root/drive.json" <<JSON
{"volumeLabel": "TarvelBench", "personalLevel": 3, "nameKey": "$(key)",
 "accessLogDb": "$root/_ZQPARecord.db",
 "levelKeys": {"3": "$(key)", "255": "$(key)"},
 "boxes": [{"name": "Bench", "path": "$root/drive-back", "level": 3, "encryptNames": true, "readOnly": false}]}
JSON
  mounts+=("$root/drive")
  env "${transport[@]}" XDG_CONFIG_HOME="$root/config" "$tool" "$root/drive.json" "$root/drive" >"$root/drive.log" 2>&1 &
  tool_pid=$!
  pids+=("$tool_pid")
  wait_mounted "$root/drive"
  stat "$root/drive/Bench" >/dev/null # the session's start is done, and with it the rings
  # The volume is served by the helper the tool started, which holds the rings.
  helper=$(cat /proc/"$tool_pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 . || true)
  rings=$(find "/proc/${helper:-$tool_pid}/fd" -lname 'anon_inode:\[io_uring\]' 2>/dev/null | wc -l)
  if ((rings > 0)); then echo "  $name: requests over io_uring ($rings rings)" >&2
  else echo "  $name: requests over the FUSE device" >&2; fi
  run "$name" "$root/drive/Bench" "$helper"
  kill -TERM "$tool_pid"
  wait "$tool_pid" || { echo "drive-bench: the mount tool ended with $?" >&2; cat "$root/drive.log" >&2; }
}
bench_drive-dev() { bench_drive dev; }

count=${#order[@]}
for round in $(seq 1 "$rounds"); do
  # Each round starts one further along, so that no file system always runs right after another.
  for ((k = 0; k < count; k++)); do
    "bench_${order[(k + round - 1) % count]}"
  done
done

# Median of the rounds for one file system and figure.
median() { # fs index
  local values=()
  for r in $(seq 1 "$rounds"); do
    read -r -a v <<<"${result[$1 $r]}"
    values+=("${v[$2]}")
  done
  printf '%s\n' "${values[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)) }'
}

# The table.
labels=("write MiB/s" "read MiB/s" "create files/s" "read files/s" "stat files/s" "delete files/s"
  "${par_procs} writers MiB/s" "${par_procs} readers MiB/s" "find entries/s" "ls -l entries/s" "peak RSS MiB"
  "end RSS MiB")
lower_better=" 10 11 " # the figures where less is better
[[ $rounds -gt 1 ]] && echo "medians of $rounds rounds:"
columns=("${order[@]}")
header=$(printf '%10s ' "${columns[@]}")
printf '\n%-16s %s%12s\n' "" "$header" "drive/best"
for i in "${!labels[@]}"; do
  declare -A cell=()
  line=""
  for fs in "${columns[@]}"; do
    cell[$fs]=$(median "$fs" "$i")
    if [[ $lower_better == *" $i "* && ${cell[$fs]} == 0 ]]; then line+=$(printf '%10s ' -)
    else line+=$(printf '%10s ' "${cell[$fs]}"); fi
  done
  if [[ $lower_better == *" $i "* ]]; then
    best=$(( cell[gocryptfs] < cell[securefs] ? cell[gocryptfs] : cell[securefs] ))
  else
    best=$(( cell[gocryptfs] > cell[securefs] ? cell[gocryptfs] : cell[securefs] ))
  fi
  ratio=$(awk -v d="${cell[drive]}" -v b="$best" 'BEGIN { printf "%.2f", (b > 0 ? d / b : 0) }')
  if [[ -n ${cell[drive-dev]:-} ]]; then
    ratio+=$(awk -v d="${cell[drive-dev]}" -v b="$best" 'BEGIN { printf " (dev %.2f)", (b > 0 ? d / b : 0) }')
  fi
  printf '%-16s %s%12s\n' "${labels[$i]}" "$line" "$ratio"
  unset cell
done
