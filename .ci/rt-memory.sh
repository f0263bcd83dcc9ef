#!/usr/bin/env bash
# CI step for the host runtime's memory and faults rooms: the whole suite a second time in
# strict memory mode (guard pages, device memory closed to host code between launches),
# then the memory, sticky-fault and runtime suites on their own so their results show.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

. .ci/packages.sh
ensure_packages cmake ninja-build g++ libgtest-dev
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

echo "== strict memory mode: cmake --workflow --preset strict (QUVCUDA_STRICT_MEMORY=1) =="
cmake --workflow --preset strict

echo "== memory room, sticky faults and runtime suites, strict and normal =="
for mode in 1 0; do
  for t in test_host_memory test_sticky test_host_runtime; do
    QUVCUDA_STRICT_MEMORY=$mode ./build/host/tests/$t --gtest_brief=1 >/tmp/rt-memory-$t.log 2>&1 ||
      { cat /tmp/rt-memory-$t.log; echo "$t failed (QUVCUDA_STRICT_MEMORY=$mode)"; exit 1; }
    echo "$t (QUVCUDA_STRICT_MEMORY=$mode): $(grep -E '^\[  PASSED  \]' /tmp/rt-memory-$t.log)"
  done
done
echo "rt-memory OK"
