#!/usr/bin/env bash
# run_window as a user runs it: on a small sample it drives the window
# through one cycle and prints a row per stage, with the engine's figures
# and the peak memory beside them; without a capture folder it says how it
# is used.
#   window_tool_test.sh MAKE_SAMPLE_CAPTURE RUN_WINDOW
set -uo pipefail
make_sample=$1
run_window=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

"$make_sample" --size 60x80 --frames 20 --no-color "$work/sample" >/dev/null || fail "no sample"
# Settings and logs below --out when the environment names no other place.
env -u VERDEXA_LOG_DIR -u XDG_CONFIG_HOME \
  "$run_window" --cycles 1 --out "$work/out" "$work/sample" >"$work/table" 2>"$work/err"
rc=$?
((rc == 0)) || { fail "run_window ends with $rc"; tail -5 "$work/err"; }
for stage in load choose preview add generate; do
  grep -Eq "^$stage +click|^$stage +operation" "$work/table" || fail "no row for $stage"
done
grep -Eq "^load .* [0-9]+\.[0-9] +[0-9.-]+ +[0-9.-]+$" "$work/table" || fail "no engine figure for load"
grep -Eq "^window +[0-9]+\.[0-9]" "$work/table" || fail "no peak memory of the window"
grep -Eq "^engine +[0-9]+\.[0-9]" "$work/table" || fail "no peak memory of the engine"
[[ -d "$work/out/logs" && -d "$work/out/config" ]] || fail "logs and settings not kept below --out"

"$run_window" >/dev/null 2>"$work/err"
(($? == 2)) || fail "no usage error without a capture folder"
grep -q "^usage: run_window" "$work/err" || fail "no usage text"

((failures == 0)) && echo "run_window: all checks passed"
exit $((failures > 0))
