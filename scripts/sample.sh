#!/usr/bin/env bash
# Sets up and builds Nimbrels, then computes the flow of the basketball frame
# pair from Debian's opencv-doc package into ./sample-output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

data=/usr/share/doc/opencv-doc/examples/data
out=sample-output
mkdir -p "$out"
./build/Nimbrels "$data/basketball1.png" "$data/basketball2.png" \
  -ouff "$out/basketball_unfiltered.flo" \
  -offf "$out/basketball_filtered.flo" \
  -osm "$out/basketball.match"

echo "Outputs:"
for f in "$out/basketball_unfiltered.flo" "$out/basketball_filtered.flo" "$out/basketball.match"; do
  printf '  %s (%s bytes)\n' "$(realpath "$f")" "$(stat -c %s "$f")"
done
echo "Matches: $(wc -l < "$out/basketball.match")"
