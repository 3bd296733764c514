#!/usr/bin/env bash
# Installs what Nimbrels needs to build and test (Debian packages, as root),
# then configures and builds it in ./build. Safe to run again: it installs
# only what is missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

# libopenblas0-openmp: an optimised BLAS for the PCA of -SIFTFlow, built on
# OpenMP, so that it computes on the program's own OpenMP threads. Installing
# it makes it the system's libblas.so.3 and liblapack.so.3 (Debian's
# alternatives, in auto mode), which OpenCV's core library links; see the
# README on what that changes and how to go back. libblas3 and liblapack3:
# the reference implementation, which Nimbrels-census loads instead.
packages=(g++ cmake make pkg-config libopencv-dev libgtest-dev libbenchmark-dev opencv-doc
          libopenblas0-openmp libblas3 liblapack3 time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "BLAS: /usr/lib/x86_64-linux-gnu/libblas.so.3 is" \
  "$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3 2>/dev/null || echo missing)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build -j"$(nproc)"
