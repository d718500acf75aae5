#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one or all of them.
#   tools/run_fuzzers.sh all 30        every target for 30 seconds
#   tools/run_fuzzers.sh fuzz_header 600
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
seconds=${2:-30}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_UI=OFF >/dev/null
targets=()
shopt -s nullglob
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  [[ "$which" == all || "$which" == "$name" ]] && targets+=("$name")
done
if ((${#targets[@]} == 0)); then
  echo "No fuzz targets."
  exit 0
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export VERDEXA_LOG_DIR="$PWD/$build/logs"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "== $t for ${seconds}s"
  # Findings are written to $build/artifacts; the committed seeds stay untouched.
  mkdir -p "$build/artifacts"
  "$build/$t" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -timeout=10 -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
    2>&1 | tail -n 15
  test "${PIPESTATUS[0]}" -eq 0
done
