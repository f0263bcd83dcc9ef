#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the cuda backend builds with nvcc with warnings as errors (cmake --workflow
# --preset cuda, real code for sm_75 only: the default architecture list is checked by
# cuda-default-architectures.sh) and that its test program starts: vazereza2 prints its
# banner. Needs nvcc, no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-build: no nvcc, nothing to check"; exit 0; }

cmake --preset cuda -DQUVCUDA_CUDA_ARCHITECTURES=75 "${werror[@]}" >/dev/null
cmake --workflow --preset cuda
banner=$(./build/cuda/vazereza2 any args)
[ "$banner" = "VAZEREZA2: Cuda Library Tests." ] || fail "banner: $banner"
echo "cuda-build OK"
