#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that launch refuses host-owning kernel parameters (cuarray, curarray, user types
# marked as owning) under nvcc as well: the launch_refuses_* compile-fail tests, which the
# host workflow runs with the C++ compiler, run here against the cuda configuration
# (build/cuda; compile only, no GPU needed). Skipped where nvcc is missing.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "nvcc-refuses-host-owning-params: no nvcc, nothing to check"; exit 0; }

echo "== nvcc refuses cuarray / curarray / marked user types as kernel parameters =="
cmake --preset cuda >/dev/null
ctest --test-dir build/cuda -R '^launch_refuses_' --output-on-failure
echo "nvcc-refuses-host-owning-params OK"
