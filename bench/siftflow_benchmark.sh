#!/usr/bin/env bash
# Whole-process figures of the default census run (Nimbrels-census with two
# image files and no options) and of the default -SIFTFlow run (Nimbrels, the
# same files and -SIFTFlow) on the same 1024x436 pair: wall time, CPU time
# (user + system) and peak resident memory (GNU time's maximum resident set),
# with the default number of OpenMP threads; then the ratio of the median
# wall times. When the build has the benchmarks (-DNIMBRELS_BENCHMARKS=ON),
# it also times the SIFTFlow step alone (dense SIFT of both images, then the
# PCA) on that pair.
#
# Usage: bench/siftflow_benchmark.sh [build-dir] [repetitions]
# The pair is the 1024x436 pair of bench/cli_benchmark.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repetitions="${2:-3}"
for program in Nimbrels Nimbrels-census; do
  [ -x "$build/$program" ] || { echo "No $build/$program: build the project first." >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "No /usr/bin/time (Debian package time)." >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$root/bench/benchmark_pairs.sh"
make_benchmark_pairs "$work"

blas="$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3 2>/dev/null || echo unknown)"
echo "$(nproc) cores, OMP_NUM_THREADS=${OMP_NUM_THREADS:-default}, libblas.so.3 -> $blas"
printf "%-9s %4s %9s %9s %11s\n" run rep "wall s" "CPU s" "peak MiB"
for run in census siftflow; do
  program="$build/Nimbrels-census" option=""
  [ "$run" = census ] || { program="$build/Nimbrels"; option="-SIFTFlow"; }
  for rep in $(seq "$repetitions"); do
    (cd "$work" && rm -f ./*.flo ./*.match &&
      /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
        "$program" 1024x436_basketball1.png 1024x436_basketball2.png $option > /dev/null)
    [ -s "$work/1024x436_basketball1.png.match" ] || { echo "The $run run wrote no match file." >&2; exit 1; }
    read -r wall user system peak < "$work/time.txt"
    echo "$wall" >> "$work/$run.walls"
    awk -v r="$run" -v n="$rep" -v w="$wall" -v u="$user" -v s="$system" -v m="$peak" \
      'BEGIN { printf "%-9s %4d %9.2f %9.2f %11.1f\n", r, n, w, u + s, m / 1024 }'
  done
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v s="$(median "$work/siftflow.walls")" -v c="$(median "$work/census.walls")" \
  'BEGIN { printf "median wall: siftflow %.2f s, census %.2f s, ratio %.2f\n", s, c, s / c }'

step="$build/bench/siftDescriptor_benchmark"
if [ -x "$step" ]; then
  echo "SIFTFlow step alone (S = 30, 1024x436; sift_s and pca_s in seconds per step):"
  "$step" --benchmark_filter='BM_SiftFlowStep<30>/1024' 2>/dev/null | grep BM_SiftFlowStep
else
  echo "No $step: configure with -DNIMBRELS_BENCHMARKS=ON to time the SIFTFlow step alone."
fi
