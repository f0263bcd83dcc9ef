#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the installed cuda package: build/cuda (sm_75, warnings as errors; built here when
# missing) installed, its package configuration records QUVCUDA_CUDA_ARCHITECTURES, and the
# consumer project (tests/consumer) finds it, builds and links with g++ (plain C++ against
# the cuda package) and its value-types and kernel programs run, and its kernel image holds
# SASS for sm_75 and no PTX (cuobjdump); a plain g++ line with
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
# The kernel image a consumer's executable loads holds the library's kernels as SASS for the
# listed architecture, and no PTX: the device link keeps SASS only (docs/architecture.md,
# "Deployment of the cuda backend").
objdump=$(command -v cuobjdump || find "$ci_venv" -name cuobjdump -type f 2>/dev/null | head -n 1)
[ -n "$objdump" ] || fail "cuobjdump not found (run .ci/install-packages.sh)"
"$objdump" --list-elf build/consumer-cuda/consumer | grep -q 'sm_75\.cubin' ||
  fail "the consumer's kernel image has no SASS for sm_75"
if "$objdump" --list-ptx build/consumer-cuda/consumer 2>/dev/null | grep -q '^PTX file'; then
  fail "the consumer's kernel image holds PTX: update docs/architecture.md and README.md on which GPUs run the package"
fi
pass "the consumer's kernel image: SASS for sm_75, no PTX"
echo "cuda-installed-package OK"
