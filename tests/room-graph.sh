#!/usr/bin/env bash
# The top-level rooms depend on each other in one direction only: no circle in the graph of which
# room's sources include which other room's headers (tests and benchmarks aside). Prints the
# circle and fails when there is one.
set -euo pipefail
cd "$1"
rooms=(platform Common drive service agent cloud install)
edges=$(
  for room in "${rooms[@]}"; do
    grep -rhoE '^\s*#\s*include\s*"[A-Za-z]+/' --include='*.cpp' --include='*.h' --include='*.inc' "$room" 2>/dev/null |
      sed -E 's/.*"([A-Za-z]+)\//\1/' | sort -u |
      while read -r to; do
        for known in "${rooms[@]}"; do
          if [[ $to == "$known" && $to != "$room" ]]; then echo "$room $to"; fi
        done
      done
  done
)
if ! out=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null) || [[ -n $out ]]; then
  echo "rooms that depend on each other in a circle:"
  echo "$out"
  echo "edges (room, room it includes):"
  echo "$edges"
  exit 1
fi
