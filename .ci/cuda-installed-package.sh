#!/usr/bin/env bash
# Checks the installed cuda package: build/cuda (sm_75, warnings as errors; built here when
# missing) installed, its package configuration records QUVCUDA_CUDA_ARCHITECTURES, and the
# consumer project (tests/consumer) finds it, builds and links with g++ (plain C++ against
# the cuda package) and its value-types and kernel programs run. Needs nvcc, no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-installed-package: no nvcc, nothing to check"; exit 0; }

ensure_built cuda -DQUVCUDA_CUDA_ARCHITECTURES=75
install_from build/cuda build/install-cuda
grep -qx 'set(QUVCUDA_CUDA_ARCHITECTURES "75")' build/install-cuda/lib*/cmake/quvcuda/quvcudaConfig.cmake ||
  fail "the installed package does not record its architectures"
pass "installed cuda package records QUVCUDA_CUDA_ARCHITECTURES"
consumer g++ build/install-cuda cuda
echo "cuda-installed-package OK"
