#!/usr/bin/env bash
# Whole-process figures of the default Nimbrels-census run (two image files,
# no options: raw flow map, both backward flow maps, filtered map, matches)
# on a 640x480 and a 1024x436 pair, with 1, 2, 4, 8 and all OpenMP threads:
# wall time, CPU time (user + system) and peak resident memory, each the
# median of the repetitions with the smallest and the largest value beside
# it. The three output files of every run are compared with those of the
# first one-thread run: a differing byte is reported and ends the script
# with status 1.
#
# Usage: bench/cli_benchmark.sh [build-dir] [repetitions] [thread counts...]
# (defaults: build, 5, "1 2 4 8 all"). The pairs are made from the example
# frames of Debian's opencv-doc package: 640x480 as they are, 1024x436
# scaled by 1.6 and cropped to the middle rows. The machine may be shared:
# the spread shows how much other work disturbed the runs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repetitions="${2:-5}"
if [ $# -gt 2 ]; then counts=("${@:3}"); else counts=(1 2 4 8 all); fi
program="$build/Nimbrels-census"
frames=/usr/share/doc/opencv-doc/examples/data
[ -x "$program" ] || { echo "No $program: build the project first." >&2; exit 1; }
for f in basketball1.png basketball2.png; do
  [ -f "$frames/$f" ] || { echo "Missing $frames/$f (Debian package opencv-doc)." >&2; exit 1; }
done
command -v /usr/bin/time > /dev/null || { echo "Needs GNU time (/usr/bin/time)." >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$root/bench/benchmark_pairs.sh"
make_benchmark_pairs "$work"

# Runs the program once in $work/run; prints wall seconds, CPU seconds and
# peak kB.
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/stdout.txt"
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    /User time/ { user = $2 } /System time/ { sys = $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.3f %.3f %d\n", wall, user + sys, rss }' "$work/time.txt"
}

# Median, smallest and largest of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

echo "Nimbrels-census default run; $(nproc) cores; $repetitions runs per line: median (min-max)"
printf "%-9s %7s %22s %22s %24s\n" pair threads "wall s" "CPU s" "peak MiB"
status=0
for size in 640x480 1024x436; do
  mkdir -p "$work/reference"
  for count in "${counts[@]}"; do
    threads=$count
    [ "$count" = all ] && threads=$(nproc)
    : > "$work/figures.txt"
    for run in $(seq "$repetitions"); do
      rm -rf "$work/run" && mkdir "$work/run"
      cp "$work/${size}_basketball1.png" "$work/${size}_basketball2.png" "$work/run/"
      (cd "$work/run" && OMP_NUM_THREADS=$threads measure "$program" \
        "${size}_basketball1.png" "${size}_basketball2.png") >> "$work/figures.txt"
      for output in .match _unfiltered.flo _filtered.flo; do
        file="${size}_basketball1.png$output"
        [ -s "$work/run/$file" ] || { echo "Run on $size wrote no $file." >&2; exit 1; }
        if [ ! -f "$work/reference/$file" ]; then
          cp "$work/run/$file" "$work/reference/$file"
        elif ! cmp -s "$work/run/$file" "$work/reference/$file"; then
          echo "$size, $threads threads, run $run: $file differs from the first run's." >&2
          status=1
        fi
      done
    done
    read -r wall wmin wmax < <(cut -d' ' -f1 "$work/figures.txt" | spread)
    read -r cpu cmin cmax < <(cut -d' ' -f2 "$work/figures.txt" | spread)
    read -r rss rmin rmax < <(cut -d' ' -f3 "$work/figures.txt" | spread)
    awk -v p="$size" -v t="$threads" -v w="$wall" -v w0="$wmin" -v w1="$wmax" \
        -v c="$cpu" -v c0="$cmin" -v c1="$cmax" -v m="$rss" -v m0="$rmin" -v m1="$rmax" \
      'BEGIN { printf "%-9s %7d %8.2f (%5.2f-%5.2f) %8.2f (%5.2f-%5.2f) %8.1f (%5.1f-%5.1f)\n",
               p, t, w, w0, w1, c, c0, c1, m / 1024, m0 / 1024, m1 / 1024 }'
  done
  rm -rf "$work/reference"
done
[ "$status" = 0 ] && echo "Every run wrote the bytes of the first one."
exit "$status"
