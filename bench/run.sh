#!/usr/bin/env bash
# The benchmark suite: builds and runs the Google Benchmark program for the
# C++ core, runs the R benchmarks against the installed voskam, and prints
# one summary table.
#
#   bash bench/run.sh          quick: up to 1e6 cells, a few minutes
#   bash bench/run.sh --full   adds 1e7 cells and gnm at 1e6
#
# The R benchmarks use the voskam found on R's library path (R_LIBS etc.).
# Results go to bench/out/ (core.json, results.tsv, summary.txt, logs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/.."

full=0
for a in "$@"; do
  case "$a" in
    --full) full=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done

out="$here/out"
mkdir -p "$out"
rm -f "$out/results.tsv" "$out/core.json"
export VOSKAM_BENCH_OUT="$out" VOSKAM_BENCH_DIR="$here" VOSKAM_BENCH_FULL="$full"

if [ "$full" = 1 ]; then sizes="100000,1000000,10000000,cohort"; else sizes="100000,1000000,cohort"; fi

echo "== building the C++ core benchmark"
# R's own compiler flags, so the figures are those of the installed package.
cxxflags="$(R CMD config CXXFLAGS 2>/dev/null || echo -O2)"
cmake -S "$here/cpp" -B "$out/cpp" -DCMAKE_CXX_FLAGS="$cxxflags" >"$out/cmake.log" 2>&1 \
  && cmake --build "$out/cpp" -j2 >>"$out/cmake.log" 2>&1 \
  || { cat "$out/cmake.log"; exit 1; }

echo "== running the C++ core benchmark (sizes $sizes)"
"$out/cpp/bench_core" --sizes="$sizes" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/core.json" --benchmark_out_format=json \
  >"$out/core.log" 2>&1 || { cat "$out/core.log"; exit 1; }

status=0
for script in mean_fit em_fit growth interface r_layer; do
  Rscript "$here/$script.R" 2>&1 | tee "$out/$script.log" || status=1
done

Rscript "$here/summary.R" | tee "$out/summary.txt"
exit $status
