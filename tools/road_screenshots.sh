#!/usr/bin/env bash
# Runs one analysis through the real main window on a virtual X display
# with a window manager and saves a screenshot of each stage (tools/road/
# road_driver.cpp): capture loaded with its thumbnails, mask preview (its
# form also in a 1200 x 800 window), mask added, operations ticked,
# generation running, summary box, a second run cancelled and the status
# row saying so, a failed workflow save followed by a good one and the row
# after it, another failed save followed by a mask preview and the row after
# that, parameter map, the run's log in the log
# viewer and the tool tip of a record cut short, the configuration dialog with its password prompt and the product
# catalogue, the About box, a short capture's warning, the viewer at its
# zoom bounds, a refused load and a batch run on the Batch Mode page (set up
# with a ticked row under the mouse, running behind its overlay, its summary
# box, done, then with folders of long paths, then the box and the page of a
# batch whose mask step cannot read its channel, the box of a batch whose
# captures all failed to load, and the box and page of a batch cancelled
# during its second capture); then the update check's boxes
# (tools/road/update_driver.cpp).
#   tools/road_screenshots.sh [build_dir] [out_dir]
set -euo pipefail
build=$(realpath "${1:-build/release}")
out=$(realpath -m "${2:-build/road_screenshots}")
driver="$build/tools/road_driver"
[[ -x "$driver" ]] || { echo "road_screenshots: no $driver (build the road_driver target)" >&2; exit 2; }

if [[ -z "${VX_ROAD_INNER:-}" ]]; then
  mkdir -p "$out"
  rm -rf "$out"/*.png "$out/config" "$out/logs" "$out/work"
  VX_ROAD_INNER=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" "$out"
fi

unset QT_QPA_PLATFORM
export VERDEXA_LOG_DIR="$out/logs" XDG_CONFIG_HOME="$out/config"
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
sleep 0.5
if ! "$driver" "$out" >"$out/driver.out" 2>&1; then
  echo "road_screenshots: the driver failed" >&2
  tail -20 "$out/driver.out" >&2
  exit 1
fi
grep '^screenshot: ' "$out/driver.out" | sed 's/^screenshot: //'
# The update check's boxes, against a service scripted inside the driver.
if ! "$build/tools/update_driver" "$out" >"$out/update_driver.out" 2>&1; then
  echo "road_screenshots: the update driver failed" >&2
  tail -20 "$out/update_driver.out" >&2
  exit 1
fi
grep '^screenshot: ' "$out/update_driver.out" | sed 's/^screenshot: //'
