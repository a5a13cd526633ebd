#!/usr/bin/env bash
# Regenerates the agent's images from their SVG sources in resources/images/src:
#   each NNN-name.svg becomes resources/images/NNN-name.png at the SVG's own size;
#   200-busy.svg.in, turned by 30 degrees twelve times, becomes the busy animation 200-busy.gif
#   (50 × 50, 12 frames, delay 0, disposal 1 and the last frame's 2, looping).
# Needs rsvg-convert (librsvg2-bin), gifsicle and python3 (scripts/setup.sh --artwork installs
# them); the build itself needs none of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/resources/images/src
out=$root/resources/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for svg in "$src"/*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert --format=png --output="$out/$name.png" "$svg"
done

frames=()
for k in $(seq 0 11); do
  sed "s/ANGLE/$((-30 * k))/" "$src/200-busy.svg.in" > "$work/frame$k.svg"
  rsvg-convert --format=png --output="$work/frame$k.png" "$work/frame$k.svg"
  python3 "$root/scripts/png2gif.py" "$work/frame$k.png" "$work/frame$k.gif"
  if ((k < 11)); then frames+=(--disposal=asis "$work/frame$k.gif"); else frames+=(--disposal=background "$work/frame$k.gif"); fi
done
gifsicle --no-warnings --loopcount=forever --delay=0 "${frames[@]}" > "$out/200-busy.gif"
echo "artwork written to $out"
