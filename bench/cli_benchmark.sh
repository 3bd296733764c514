#!/usr/bin/env bash
# Whole-process figures of the default Nimbrels-census run (two image files,
# no options: raw flow map, both backward flow maps, filtered map, matches)
# on a 640x480 and a 1024x436 pair: wall time, CPU time (user + system) and
# peak resident memory, with the default number of OpenMP threads.
#
# Usage: bench/cli_benchmark.sh [build-dir] [repetitions]
# The pairs are made from the example frames of Debian's opencv-doc package:
# 640x480 as they are, 1024x436 scaled by 1.6 and cropped to the middle rows.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repetitions="${2:-3}"
program="$build/Nimbrels-census"
frames=/usr/share/doc/opencv-doc/examples/data
[ -x "$program" ] || { echo "No $program: build the project first." >&2; exit 1; }
for f in basketball1.png basketball2.png; do
  [ -f "$frames/$f" ] || { echo "Missing $frames/$f (Debian package opencv-doc)." >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$root/bench/benchmark_pairs.sh"
make_benchmark_pairs "$work"

# Runs the program once; prints wall seconds, CPU seconds and peak kB.
measure() {
  if /usr/bin/time -v true >/dev/null 2>&1; then
    /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/stdout.txt"
    awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
      /User time/ { user = $2 } /System time/ { sys = $2 }
      /Maximum resident set size/ { rss = $2 }
      END { printf "%.2f %.2f %d\n", wall, user + sys, rss }' "$work/time.txt"
  else
    # Without GNU time: wall and CPU time of the child from bash, peak memory
    # unknown.
    local start end
    start=$(date +%s.%N)
    "$@" > "$work/stdout.txt"
    end=$(date +%s.%N)
    times > "$work/times.txt"
    awk -v s="$start" -v e="$end" 'NR == 2 { split($1, u, "m"); split($2, y, "m");
      printf "%.2f %.2f 0\n", e - s, u[1] * 60 + u[2] + y[1] * 60 + y[2] }' "$work/times.txt"
  fi
}

echo "Nimbrels-census default run; $(nproc) cores, OMP_NUM_THREADS=${OMP_NUM_THREADS:-default}"
printf "%-9s %4s %9s %9s %11s\n" pair run "wall s" "CPU s" "peak MiB"
for size in 640x480 1024x436; do
  for run in $(seq "$repetitions"); do
    (cd "$work" && rm -f ./*.flo ./*.match)
    read -r wall cpu rss < <(cd "$work" && measure "$program" "${size}_basketball1.png" "${size}_basketball2.png")
    [ -s "$work/${size}_basketball1.png.match" ] || { echo "Run on $size wrote no match file." >&2; exit 1; }
    awk -v p="$size" -v r="$run" -v w="$wall" -v c="$cpu" -v m="$rss" \
      'BEGIN { printf "%-9s %4d %9.2f %9.2f %11.1f\n", p, r, w, c, m / 1024 }'
  done
done
