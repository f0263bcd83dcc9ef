#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the host runtime's strict memory mode (guard pages, device memory closed to host
# code between launches): the whole host suite a second time with QUVCUDA_STRICT_MEMORY=1
# (cmake --workflow --preset strict), then the memory, sticky-fault and runtime suites on
# their own, strict and normal, so that their results show.
. "$(dirname "$0")/lib.sh"

echo "== strict memory mode: cmake --workflow --preset strict (QUVCUDA_STRICT_MEMORY=1) =="
cmake --workflow --preset strict

echo "== memory, sticky faults and runtime suites, strict and normal =="
for mode in 1 0; do
  for t in test_host_memory test_sticky test_host_runtime; do
    log=build/strict-memory-$t-$mode.log
    QUVCUDA_STRICT_MEMORY=$mode ./build/host/tests/$t --gtest_brief=1 >"$log" 2>&1 ||
      { cat "$log"; fail "$t (QUVCUDA_STRICT_MEMORY=$mode)"; }
    echo "$t (QUVCUDA_STRICT_MEMORY=$mode): $(grep -E '^\[  PASSED  \]' "$log")"
  done
done
echo "strict-memory OK"
