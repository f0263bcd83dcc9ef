#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that on a GPU the plain hashes fhash1d_su / fhash3d_su are their fused forms: in the
# PTX (nvcc, sm_75) of a kernel calling the plain hash and of one calling its *_device form
# (explicit fmaf), the arithmetic is the same instruction for instruction (counts of fma, mul,
# add and div per kernel). Needs nvcc, no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "ptx-fused-hashes: nvcc not found, nothing to check"; exit 0; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "== PTX: fhash1d_su / fhash3d_su on the device are the fused forms"
mkdir -p "$work/ptx/quvcuda"
printf '#pragma once\n#define QUVCUDA_VERSION_STRING "0"\n#define QUVCUDA_BACKEND_NAME "cuda"\n#define QUVCUDA_BACKEND_CUDA 1\n' \
  > "$work/ptx/quvcuda/config.hpp"
cat > "$work/ptx/hashes.cu" <<'CU'
#include <quvcuda/quvcu_random.hpp>
__global__ void plain1(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash1d_su(x[threadIdx.x]); }
__global__ void fused1(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash1d_su_device(x[threadIdx.x]); }
__global__ void plain3(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash3d_su(x[0], x[1], x[threadIdx.x]); }
__global__ void fused3(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash3d_su_device(x[0], x[1], x[threadIdx.x]); }
CU
nvcc -std=c++17 -arch=sm_75 -ptx -Iinclude -I"$work/ptx" "$work/ptx/hashes.cu" -o "$work/ptx/hashes.ptx"
counts() {
  awk -v k="$1" '/\.entry/ { on = index($0, k "P") > 0 } on && /^[ \t]*(fma|mul|add|div)\.[a-z.]*f32/ { n[$1]++ }
    END { for (op in n) printf "%s=%d ", op, n[op]; print "" }' "$work/ptx/hashes.ptx" | tr ' ' '\n' | sort | tr '\n' ' '
}
for d in 1 3; do
  plain="$(counts "plain$d")"
  fused="$(counts "fused$d")"
  echo "   fhash${d}d plain: $plain"
  echo "   fhash${d}d fused: $fused"
  if [ "$plain" != "$fused" ] || [ -z "${plain// /}" ]; then
    fail "the device code of fhash${d}d differs from its fused form"
  fi
done
echo "ptx-fused-hashes OK: same arithmetic"
