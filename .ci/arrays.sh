#!/usr/bin/env bash
# CI: a user's CUDA kernels that create the library's containers (curarray<int>, cuarray<int>)
# as local values in device code build and link with nvcc, with separable compilation on
# (relocatable device code, device link) and off (whole-program device code). No GPU
# needed: build and link only, for one architecture to keep it short.
set -euo pipefail
cd "$(dirname "$0")/.."

. .ci/packages.sh
ensure_packages cmake ninja-build g++

if ! command -v nvcc >/dev/null 2>&1; then
  echo "arrays: nvcc not found, consumer kernels not built"
  exit 0
fi

echo "== consumer kernels: local containers in device code (nvcc, sm_75, separable compilation ON and OFF) =="
dir=build/consumer-kernels
rm -rf "$dir"
cmake -S tests/consumer_kernels -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUVCUDA_SOURCE_DIR="$PWD" -DCMAKE_CUDA_ARCHITECTURES=75 -DQUVCUDA_CUDA_ARCHITECTURES=75 >/dev/null
if ! cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >"$dir/build.log" 2>&1; then
  grep -E 'error|ptxas|nvlink' "$dir/build.log" | head -n 20
  echo "arrays: consumer kernels FAILED to build"
  exit 1
fi
for exe in local_containers_rdc_ON local_containers_rdc_OFF; do
  [ -x "$dir/$exe" ] || { echo "arrays: $exe missing"; exit 1; }
  echo "built $exe"
done
echo "arrays OK"
