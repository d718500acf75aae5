#!/usr/bin/env bash
# run_window as a user runs it: on a small sample it drives the window
# through one cycle and prints a row per stage, with the engine's figures
# and the peak memory beside them; on a folder of one photograph with a
# workflow file it loads the workflow instead of adding a mask step; a
# photograph larger than the address space leaves room for is refused at the
# load; under a user's process limit it runs as without one; without a
# capture folder it says how it is used.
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

# Under a user's process limit (ulimit -u), as a user no other process runs
# as: the window and the engine run on the few threads the limit leaves and
# the cycle ends as without a limit.
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
  chmod 755 "$work"
  chmod -R a+rX "$work/sample"
  user=$((0x50000000 + $$))
  for n in 4 8 14; do
    mkdir -m 777 "$work/limited_$n"
    env -u VERDEXA_LOG_DIR -u XDG_CONFIG_HOME timeout 120 \
      setpriv --reuid=$user --regid=$user --clear-groups \
      bash -c 'ulimit -u "$1" && exec "$2" --cycles 1 --out "$3" "$4"' limited "$n" \
      "$run_window" "$work/limited_$n" "$work/sample" >"$work/table_$n" 2>"$work/err_$n"
    rc=$?
    ((rc == 0)) || { fail "run_window under ulimit -u $n ends with $rc"; tail -3 "$work/err_$n"; }
    grep -Eq "^generate +click" "$work/table_$n" || fail "no generation under ulimit -u $n"
  done
else
  echo "skipped: run_window under a process limit (needs root and setpriv)"
fi

# A photograph and the colour workflow: the workflow's stage, no engine.
mkdir -p "$work/photo"
"$make_sample" --size 60x80 --frames 4 "$work/colour" >/dev/null || fail "no colour sample"
cp "$work/colour/RGB_E1P1N1.png" "$work/photo/leaf.png" || fail "no photograph"
cat >"$work/colour.yaml" <<'YAML'
title: Colour
mask_operations:
- op: auto_mask
  params:
    input_channel: CLR/Green
result_operations:
- op: color.red_stats
  params: {}
- op: color.gli_idx
  params: {}
YAML
"$run_window" --cycles 1 --workflow "$work/colour.yaml" --out "$work/out_photo" "$work/photo" \
  >"$work/table_photo" 2>"$work/err_photo"
rc=$?
((rc == 0)) || { fail "run_window --workflow ends with $rc"; tail -5 "$work/err_photo"; }
for stage in load workflow generate; do
  grep -Eq "^$stage +(click|workflow)" "$work/table_photo" || fail "no row for $stage (photograph)"
done
grep -Eq "^(choose|preview|add) " "$work/table_photo" && fail "mask-step rows with --workflow"
grep -q "2 result operations" "$work/table_photo" || fail "not the workflow's own operations"
grep -Eq "^engine " "$work/table_photo" && fail "an engine figure for a photograph"
# A 12-megapixel photograph in an address space of 2.6 GB, most of which the
# window's own threads and their heaps take: the load is refused in plain
# words (or, where they take less, the photograph analysed), never a failed
# step on the way or an abort.
if command -v prlimit >/dev/null; then
  mkdir -p "$work/large_photo"
  "$make_sample" --size 3000x4000 --frames 4 "$work/large" >/dev/null || fail "no large sample"
  mv "$work/large/RGB_E1P1N1.png" "$work/large_photo/leaves.png" || fail "no large photograph"
  prlimit --as=2600000000 "$run_window" --cycles 1 --out "$work/out_large" "$work/large_photo" \
    >"$work/table_large" 2>"$work/err_large"
  rc=$?
  refused='^run_window: the window showed the box "Error" in stage load: .*Image too large: '
  refused+='.*leaves\.png is 4000 × 3000 pixels \(12\.0 megapixels\); analysing it needs about '
  refused+='[0-9.]+ GB, more than the [0-9.]+ GB this process may still use within its '
  refused+='address-space limit$'
  if ((rc == 1)); then
    grep -Eq "$refused" "$work/err_large" || { fail "12 MP in 2.6 GB: not refused at the load"; \
      grep "^run_window:" "$work/err_large" | tail -3; }
  elif ((rc != 0)); then
    fail "12 MP in 2.6 GB: run_window ends with $rc"
  fi
  grep -q "terminate called" "$work/err_large" && fail "12 MP in 2.6 GB: the window aborted"
fi

"$run_window" --workflow "$work/none.yaml" "$work/photo" >/dev/null 2>"$work/err"
(($? == 2)) || fail "no usage error for a missing workflow file"

"$run_window" >/dev/null 2>"$work/err"
(($? == 2)) || fail "no usage error without a capture folder"
grep -q "^usage: run_window" "$work/err" || fail "no usage text"

((failures == 0)) && echo "run_window: all checks passed"
exit $((failures > 0))
