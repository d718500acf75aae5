#!/usr/bin/env bash
# The developer tools as a user runs them: make_sample_capture never writes
# over an earlier capture; run_analysis takes a capture folder, keeps the
# console to warnings and errors with --quiet, and runs the sample workflow
# to the end.
#   tools_test.sh MAKE_SAMPLE_CAPTURE RUN_ANALYSIS SAMPLE_WORKFLOW
set -uo pipefail
make_sample=$1
run_analysis=$2
workflow=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VERDEXA_LOG_DIR=${VERDEXA_LOG_DIR:-$work/logs}
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

sample="$work/sample"
"$make_sample" --size 60x80 --frames 20 "$sample" >/dev/null || fail "first sample not written"
before=$(cd "$sample" && sha256sum ./*)
"$make_sample" --size 40x40 --frames 10 --seed 7 "$sample" >/dev/null 2>"$work/err"
rc=$?
((rc == 1)) || fail "writing over a sample ends with $rc, not 1"
grep -q "HDR_E1P1N1.INF exists; nothing written" "$work/err" || fail "no refusal message"
[[ "$(cd "$sample" && sha256sum ./*)" == "$before" ]] || fail "the earlier sample was changed"

"$run_analysis" --quiet --workflow "$workflow" --out "$work/out" "$sample" >"$work/out.txt" 2>"$work/log.txt"
rc=$?
((rc == 0)) || fail "run_analysis on the sample folder ends with $rc"
grep -q "^results  " "$work/out.txt" || fail "no results folder named"
if grep -q " - \(DEBUG\|INFO\) - " "$work/log.txt"; then fail "--quiet still shows info lines"; fi
if grep -q "^failed " "$work/out.txt"; then fail "an operation of the sample workflow failed"; fi

"$run_analysis" --workflow "$workflow" --out "$work/out" "$sample/HDR_E1P1N1.INF" >/dev/null 2>"$work/log.txt"
grep -q " - INFO - " "$work/log.txt" || fail "without --quiet the console shows no info lines"

"$make_sample" --size 40x40 --frames 10 --name E1P1N2 --no-color "$sample" >/dev/null
"$run_analysis" --workflow "$workflow" --out "$work/out" "$sample" >/dev/null 2>"$work/err"
(($? != 0)) || fail "a folder of two captures was taken"
grep -q "holds 2 capture headers" "$work/err" || fail "no message for a folder of two captures"

"$run_analysis" >/dev/null 2>"$work/err"
(($? == 2)) || fail "no usage error without arguments"
grep -q "colour photograph" "$work/err" || fail "the usage does not name photographs"
"$run_analysis" --help >"$work/help" 2>&1
(($? == 0)) || fail "--help is not answered with the usage"
grep -q "^usage: run_analysis" "$work/help" || fail "--help does not print the usage"

((failures == 0)) && echo "tools: all checks passed"
exit $((failures > 0))
