#!/usr/bin/env bash
# How a region run grows with the number of regions: seedling trays of N
# plants on the default 1000 x 1300 capture (make_sample_capture --plants N),
# each plant one region of the region workflow (automatic threshold, object
# analysis, automatic regions, morphological statistics, plant size), and
# the same workflow without its region step on the first tray. Prints the
# whole run of each (median wall and processor time of the runs, the largest
# peak memory), what each further region adds, and the first tray's region
# run against its single-mask run.
#
#   region_scaling.sh [--runs N] [--run-analysis FILE] BENCH_DIR WORK_DIR [COUNT ...]
#
# BENCH_DIR holds make_sample_capture and run_analysis (build/release/bench);
# --run-analysis runs another run_analysis (an earlier build, say) on the
# same trays. The trays are written into WORK_DIR once and used again by
# later calls; each run's results folder is deleted after it (a tray of 2000
# regions writes some 3 GB). COUNTs default to 100 500 1000 2000.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
run_analysis=
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --run-analysis) run_analysis=$2; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if (($# < 2)); then
  echo "usage: region_scaling.sh [--runs N] [--run-analysis FILE] BENCH_DIR WORK_DIR [COUNT ...]" >&2
  exit 2
fi
bench=$1
work=$2
shift 2
counts=("$@")
((${#counts[@]})) || counts=(100 500 1000 2000)
run_analysis=${run_analysis:-$bench/run_analysis}
export VERDEXA_LOG_DIR=${VERDEXA_LOG_DIR:-$work/logs}
mkdir -p "$work"

tray() {
  local dir=$work/tray_$1
  if [[ ! -f $dir/HDR_E1P1N1.INF ]]; then
    "$bench/make_sample_capture" --plants "$1" --no-color "$dir" >/dev/null
  fi
  cat "$dir"/* >/dev/null  # read from the page cache by every run
  echo "$dir"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Median wall ms, median processor ms and largest peak MB of `runs` runs of
# one workflow on one capture.
measure() {
  local workflow=$1 capture=$2 out=$work/out
  local walls=() cpus=() peak=0
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$out"
    local row wall cpu mb
    row=$("$run_analysis" --quiet --workflow "$workflow" --out "$out" "$capture" 2>/dev/null |
      awk '$1 == "total" { print $2, $3, $5 }') || row=
    rm -rf "$out"
    [[ -n $row ]] || { echo "region_scaling: run_analysis failed on $capture" >&2; exit 1; }
    read -r wall cpu mb <<<"$row"
    walls+=("$wall")
    cpus+=("$cpu")
    peak=$(awk -v a="$peak" -v b="$mb" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$(median "${walls[@]}") $(median "${cpus[@]}") $peak"
}

# The last two columns: what each region more than the row before adds.
printf '%-12s %8s %10s %10s %10s %16s %16s\n' "run" "regions" "wall ms" "cpu ms" "peak MB" \
  "+wall ms/region" "+MB/region"
first=
prev=
for n in "${counts[@]}"; do
  capture=$(tray "$n")
  row=$(measure "$here/region_workflow.yaml" "$capture")
  read -r wall cpu mb <<<"$row"
  step_wall=-
  step_mb=-
  if [[ -n $prev ]]; then
    read -r pn pwall pmb <<<"$prev"
    step_wall=$(awk -v a="$wall" -v b="$pwall" -v n="$n" -v m="$pn" \
      'BEGIN { printf "%.3f", (a - b) / (n - m) }')
    step_mb=$(awk -v a="$mb" -v b="$pmb" -v n="$n" -v m="$pn" \
      'BEGIN { printf "%.4f", (a - b) / (n - m) }')
  fi
  printf '%-12s %8d %10.1f %10.1f %10.1f %16s %16s\n' "regions" "$n" "$wall" "$cpu" "$mb" \
    "$step_wall" "$step_mb"
  prev="$n $wall $mb"
  [[ -n $first ]] || first="$n $wall"
done
read -r n0 wall0 <<<"$first"
row=$(measure "$here/region_workflow_single.yaml" "$(tray "$n0")")
read -r wall cpu mb <<<"$row"
printf '%-12s %8s %10.1f %10.1f %10.1f\n' "single mask" "-" "$wall" "$cpu" "$mb"
printf '%d regions / single mask (wall): %.2f\n' "$n0" \
  "$(awk -v a="$wall0" -v b="$wall" 'BEGIN { print a / b }')"
