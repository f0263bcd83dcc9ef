#!/usr/bin/env bash
# CI: launch refuses host-owning kernel parameters under nvcc as well. The host workflow
# runs the same launch_refuses_* tests with the C++ compiler; here they run against a cuda
# configuration (compile only, no GPU needed). Skipped where nvcc is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nvcc >/dev/null 2>&1; then
  echo "rt-calls: no nvcc, nothing to check"
  exit 0
fi
echo "== rt-calls: nvcc refuses cuarray / curarray / marked user types as kernel parameters =="
cmake --preset cuda >/dev/null
ctest --test-dir build/cuda -R '^launch_refuses_' --output-on-failure
echo "rt-calls OK"
