#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a user's CUDA kernels that create the library's containers (curarray<int>,
# cuarray<int>) as local values in device code (tests/consumer_kernels) build and link with
# nvcc, with separable compilation on (relocatable device code, device link) and off
# (whole-program device code). No GPU needed: build and link only, for sm_75.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "nvcc-device-containers: nvcc not found, consumer kernels not built"; exit 0; }

echo "== consumer kernels: local containers in device code (nvcc, sm_75, separable compilation ON and OFF) =="
dir=build/consumer-kernels
rm -rf "$dir"
cmake -S tests/consumer_kernels -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUVCUDA_SOURCE_DIR="$PWD" -DCMAKE_CUDA_ARCHITECTURES=75 -DQUVCUDA_CUDA_ARCHITECTURES=75 >/dev/null
if ! cmake --build "$dir" --parallel "$jobs" >"$dir/build.log" 2>&1; then
  grep -E 'error|ptxas|nvlink' "$dir/build.log" | head -n 20
  fail "consumer kernels do not build"
fi
for exe in local_containers_rdc_ON local_containers_rdc_OFF; do
  [ -x "$dir/$exe" ] || fail "$exe missing"
  echo "built $exe"
done
echo "nvcc-device-containers OK"
