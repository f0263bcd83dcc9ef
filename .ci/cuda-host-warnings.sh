#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the cuda build's warnings: the library, vazereza2 and the value types' consumer
# compile under nvcc with -Xcompiler=-Wall,-Wextra,-Werror and --Werror=all-warnings
# (build/cuda, configured with warnings as errors; configured here for sm_75 when missing),
# and test_unqualified_math builds: unqualified floating min/max with 'using namespace
# quvcuda' do not compile under nvcc. Needs nvcc, no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-host-warnings: no nvcc, nothing to check"; exit 0; }

grep -qx 'QUVCUDA_WARNINGS_AS_ERRORS:BOOL=ON' build/cuda/CMakeCache.txt 2>/dev/null ||
  cmake --preset cuda -DQUVCUDA_CUDA_ARCHITECTURES=75 "${werror[@]}" >/dev/null
cmake --build build/cuda --target quvcuda vazereza2 test_unqualified_math consumer_value_types >build/cuda-host-warnings.log 2>&1 ||
  { tail -n 40 build/cuda-host-warnings.log; fail "cuda build with host warnings as errors"; }
pass "cuda library with -Xcompiler=-Wall,-Wextra,-Werror and --Werror=all-warnings"
pass "nvcc: unqualified floating min/max with 'using namespace quvcuda' do not compile (test_unqualified_math)"
echo "cuda-host-warnings OK"
