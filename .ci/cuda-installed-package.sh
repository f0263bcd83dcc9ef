#!/usr/bin/env bash
# Checks the installed cuda package: build/cuda (sm_75, warnings as errors; built here when
# missing) installed, its package configuration records QUVCUDA_CUDA_ARCHITECTURES, and the
# consumer project (tests/consumer) finds it, builds and links with g++ (plain C++ against
# the cuda package) and its value-types and kernel programs run; a plain g++ line with
# `pkg-config --cflags --libs quvcuda` compiles and links the consumer program. Needs nvcc,
# no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-installed-package: no nvcc, nothing to check"; exit 0; }

ensure_built cuda -DQUVCUDA_CUDA_ARCHITECTURES=75
install_from build/cuda build/install-cuda
grep -qx 'set(QUVCUDA_CUDA_ARCHITECTURES "75")' build/install-cuda/lib*/cmake/quvcuda/quvcudaConfig.cmake ||
  fail "the installed package does not record its architectures"
pass "installed cuda package records QUVCUDA_CUDA_ARCHITECTURES"
consumer g++ build/install-cuda cuda
export PKG_CONFIG_PATH=$root/build/install-cuda/lib/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags quvcuda) tests/consumer/main.cpp $(pkg-config --libs quvcuda) \
  -o build/consumer-cuda/consumer-pkgconfig || fail "g++ with pkg-config against the cuda package"
pass "g++ with pkg-config against the installed cuda package"
echo "cuda-installed-package OK"
