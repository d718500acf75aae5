#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one or all of them.
#   tools/run_fuzzers.sh all 30        every target for 30 seconds
#   tools/run_fuzzers.sh fuzz_header 600
#   tools/run_fuzzers.sh fuzz_photo,fuzz_log_text 600
# Environment:
#   VX_FUZZ_CXX       the clang++ to use (default clang++-16, Debian 12's newest)
#   VX_FUZZ_JOBS      build jobs (default: all cores)
#   VX_FUZZ_PARALLEL  targets run at the same time (default 1)
#   VX_FUZZ_FLAGS     more libFuzzer flags, e.g. "-max_len=262144"
# Seeds: tests/fuzz/corpus/<target>/, dictionaries: tests/fuzz/dict/<target>.dict.
# The inputs found are kept in build/fuzz/corpus/<target>; findings go to
# build/fuzz/artifacts/<target>-*; each run's full output to
# build/fuzz/output/<target>.txt. The committed seeds stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
seconds=${2:-30}
build=build/fuzz
cxx=${VX_FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "run_fuzzers: $cxx not found (Debian: apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_UI=OFF >/dev/null

targets=()
shopt -s nullglob
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  [[ "$which" == all || ",$which," == *",$name,"* ]] && targets+=("$name")
done
if ((${#targets[@]} == 0)); then
  echo "No fuzz targets."
  exit 0
fi
cmake --build "$build" -j "${VX_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

# Any allocation beyond the limits, or one the allocator refuses, is a finding.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      ASAN_SYMBOLIZER_PATH=$(command -v "$s")
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi
mkdir -p "$build/artifacts" "$build/output"

# Runs one target; its output goes to build/fuzz/output/<target>.txt.
run_target() {
  local t=$1 work="$build/corpus/$1" dict=()
  mkdir -p "$work"
  [[ -f tests/fuzz/dict/$t.dict ]] && dict=(-dict="tests/fuzz/dict/$t.dict")
  # -close_fd_mask=3: the program's own log lines (console copies of the log)
  # are dropped, libFuzzer's and the sanitizers' reports are kept. Running a
  # target on a finding (build/fuzz/<target> <artifact>) shows everything.
  # shellcheck disable=SC2086
  "$build/$t" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -timeout=10 -max_len=65536 -close_fd_mask=3 \
    -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "${dict[@]}" ${VX_FUZZ_FLAGS:-} \
    >"$build/output/$t.txt" 2>&1
}

report() {
  local t=$1 status=$2 out="$build/output/$1.txt"
  if ((status == 0)); then
    echo "== $t: clean for ${seconds}s"
    grep -E '^(stat::|Done )' "$out" || true
    echo "corpus: $(find "$build/corpus/$t" -type f | wc -l) inputs"
  else
    echo "== $t: FAILED (exit $status); full output in $out"
    # The report, from its first line on.
    sed -n '/ERROR: \|ALARM: \|fuzz check failed\|runtime error: \|DEADLYSIGNAL/,$p' "$out" | head -n 80
  fi
}

echo "Fuzzing ${targets[*]} for ${seconds}s each"
failed=()
parallel=${VX_FUZZ_PARALLEL:-1}
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  pids=()
  for t in "${batch[@]}"; do
    run_target "$t" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    status=0
    wait "${pids[$k]}" || status=$?
    report "${batch[$k]}" "$status"
    ((status == 0)) || failed+=("${batch[$k]}")
  done
done
if ((${#failed[@]})); then
  echo "Fuzz targets with findings: ${failed[*]}"
  exit 1
fi
