#!/usr/bin/env bash
# How a region run shares the machine: the region workflow on a seedling
# tray of N plants (make_sample_capture --plants N, one region per plant),
# run on an otherwise quiet machine and then with half the processors kept
# busy by other processes (one `yes >/dev/null` per busy processor, started
# and stopped here). Prints, for each, the median wall time and processor
# time (user and system) of the runs; the busy run's wall time against the
# quiet one's; and, from one run under `strace -f -c` (when strace is
# installed), the threads the run created and its sched_yield and futex
# calls.
#
#   region_threads.sh [--runs N] [--regions N] [--busy N] [--run-analysis FILE] BENCH_DIR WORK_DIR
#
# BENCH_DIR holds make_sample_capture and run_analysis (build/release/bench);
# --run-analysis runs another run_analysis (an earlier build, say) on the
# same tray. The tray is written into WORK_DIR once and used again by later
# calls; each run's results folder is deleted after it. Defaults: 3 runs,
# 2000 regions, half the processors busy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
regions=2000
busy=$(($(nproc) / 2))
run_analysis=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --regions) regions=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --run-analysis) run_analysis=$2; shift 2 ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if (($# < 2)); then
  echo "usage: region_threads.sh [--runs N] [--regions N] [--busy N] [--run-analysis FILE]" \
    "BENCH_DIR WORK_DIR" >&2
  exit 2
fi
bench=$1
work=$2
run_analysis=${run_analysis:-$bench/run_analysis}
export VERDEXA_LOG_DIR=${VERDEXA_LOG_DIR:-$work/logs}
mkdir -p "$work"
workflow=$here/region_workflow.yaml
out=$work/out

capture=$work/tray_$regions
if [[ ! -f $capture/HDR_E1P1N1.INF ]]; then
  "$bench/make_sample_capture" --plants "$regions" --no-color "$capture" >/dev/null
fi

busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap stop_busy EXIT

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# One run: "wall user system" in seconds.
one_run() {
  local times=$work/time.txt
  rm -rf "$out"
  cat "$capture"/* >/dev/null  # read from the page cache by every run
  if ! /usr/bin/time -f '%e %U %S' -o "$times" \
    "$run_analysis" --quiet --workflow "$workflow" --out "$out" "$capture" >/dev/null 2>&1; then
    echo "region_threads: run_analysis failed on $capture" >&2
    exit 1
  fi
  rm -rf "$out"
  tail -n 1 "$times"
}

# Median "wall cpu user system" of `runs` runs; each run's wall time goes
# to stderr, to show how much they spread.
measure() {
  local walls=() users=() systems=() cpus=() wall user sys
  for ((r = 0; r < runs; ++r)); do
    read -r wall user sys <<<"$(one_run)"
    echo "  run $((r + 1)): wall $wall s, user $user s, system $sys s" >&2
    walls+=("$wall")
    users+=("$user")
    systems+=("$sys")
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
  done
  echo "$(median "${walls[@]}") $(median "${cpus[@]}") $(median "${users[@]}") $(median "${systems[@]}")"
}

echo "quiet:" >&2
read -r q_wall q_cpu q_user q_sys <<<"$(measure)"
for ((i = 0; i < busy; ++i)); do
  yes >/dev/null &
  busy_pids+=($!)
done
echo "$busy processors busy:" >&2
read -r b_wall b_cpu b_user b_sys <<<"$(measure)"
stop_busy

threads=- yields=- futexes=-
if command -v strace >/dev/null; then
  counts=$work/strace.txt
  rm -rf "$out"
  strace -f -c -o "$counts" -e trace=clone,clone3,sched_yield,futex \
    "$run_analysis" --quiet --workflow "$workflow" --out "$out" "$capture" >/dev/null 2>&1 || {
    echo "region_threads: run_analysis failed under strace" >&2
    exit 1
  }
  rm -rf "$out"
  calls() { awk -v name="$1" '$NF == name { n = $4 } END { print n + 0 }' "$counts"; }
  threads=$(($(calls clone3) + $(calls clone)))
  yields=$(calls sched_yield)
  futexes=$(calls futex)
fi

printf '%d regions, median of %d runs\n' "$regions" "$runs"
printf '%-22s %10s %10s %10s %10s\n' "run" "wall s" "cpu s" "user s" "system s"
printf '%-22s %10.2f %10.2f %10.2f %10.2f\n' "quiet" "$q_wall" "$q_cpu" "$q_user" "$q_sys"
printf '%-22s %10.2f %10.2f %10.2f %10.2f\n' "$busy processors busy" "$b_wall" "$b_cpu" \
  "$b_user" "$b_sys"
printf 'busy / quiet (wall): %.2f\n' "$(awk -v a="$b_wall" -v b="$q_wall" 'BEGIN { print a / b }')"
printf 'threads created: %s, sched_yield: %s, futex: %s\n' "$threads" "$yields" "$futexes"
