#!/usr/bin/env bash
# Draws the program's pictures into resources/ (or the folder given):
# builds tools/draw_resources.cpp against Qt and joins the animation frames
# into an animated GIF with ImageMagick. The outputs are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-resources}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O1 -fPIC tools/draw_resources.cpp -o "$tmp/draw_resources" \
  $(pkg-config --cflags --libs Qt6Gui)
"$tmp/draw_resources" "$tmp" >/dev/null
for f in verdExa_Logo_v2.ico brenlow_logo_white_noBackground.png verdExa_Logo_by_bren.jpeg \
         welcome_screen_2.jpeg combo_arrow_down.png Product1_imaging_cabinet.png \
         Product2_verdexa_software.png Product3_plant_trays.png; do
  cp "$tmp/$f" "$out/$f"
done
convert -delay 6 -loop 0 "$tmp"/progress_frame_*.png -colors 64 "$out/product_catalogue.gif"
ls -l "$out"
