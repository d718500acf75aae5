#!/usr/bin/env bash
# Starts the real program on a virtual X display with a window manager,
# waits for the main window, takes screenshots and checks them: the dark
# Fusion background where the window shows no panel content, a picture that
# is not blank, and a program still running.
#   tools/gui_smoke_test.sh build/release/src/app/verdexa [out_dir]
set -euo pipefail
exe=$(realpath "$1")
out=$(realpath -m "${2:-build/smoke}")
mkdir -p "$out"
rm -f "$out"/*.png

if [[ -z "${VX_SMOKE_INNER:-}" ]]; then
  VX_SMOKE_INNER=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$exe" "$out"
fi

unset QT_QPA_PLATFORM
export VERDEXA_LOG_DIR="$out/logs" XDG_CONFIG_HOME="$out/config"
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
"$exe" >"$out/program.out" 2>&1 &
pid=$!
cleanup() { kill "$pid" "$wm" 2>/dev/null || true; }
trap cleanup EXIT

fail() { echo "GUI smoke test failed: $*" >&2; tail -20 "$out/program.out" >&2 || true; exit 1; }

# The main window, by its title (grep reads all, so the pipe never breaks).
# A cold machine (a fresh font cache, a 250 MB program read from disk) can
# take a while before the first window maps: wait up to a minute.
has_main_window() { xwininfo -root -tree 2>/dev/null | grep -F '"Verdexa - v1.8.33"' >/dev/null; }
start=$SECONDS
for _ in $(seq 600); do
  has_main_window && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start-up"
  sleep 0.1
done
if ! has_main_window; then
  echo "Windows on the display:" >&2
  xwininfo -root -children 2>&1 | grep -E '^ +0x' | head -40 >&2 || true
  # Where the program stands, for a start that never shows its window.
  if command -v gdb >/dev/null; then
    echo "The program's threads:" >&2
    timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt 40" 2>&1 |
      grep -E '^(Thread|#)' | head -300 >&2 || true
  fi
  fail "no main window within 60 s"
fi
echo "Main window shown after $((SECONDS - start)) s"
import -window root "$out/welcome.png"
sleep 6.5  # the welcome message closes by itself after 5 s
kill -0 "$pid" 2>/dev/null || fail "the program ended"
import -window root "$out/main_window.png"

pixel() { convert "$out/main_window.png" -format "%[hex:p{$1,$2}]" info:; }
# Window background between the mode tabs and the maker logo, and inside the
# status row: both the dark palette's window colour.
for xy in "800 50" "800 985"; do
  set -- $xy
  got=$(pixel "$1" "$2")
  [[ "${got:0:6}" == "272829" ]] || fail "pixel ($1,$2) is #$got, not the dark background #272829"
done
colours=$(convert "$out/main_window.png" -format "%k" info:)
((colours > 40)) || fail "the screenshot has only $colours colours"
# Light text somewhere (the tabs, the status text): not a blank dark window.
light=$(convert "$out/main_window.png" -colorspace Gray -threshold 60% -format "%[fx:mean]" info:)
awk -v l="$light" 'BEGIN { exit !(l > 0.0005) }' || fail "no light text in the screenshot"
echo "GUI smoke test passed: screenshots in $out"
