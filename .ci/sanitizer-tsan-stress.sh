#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the whole host suite and the concurrency stress program (tests/quvcuda_stress) under
# ThreadSanitizer (clang, warnings as errors): cmake --workflow --preset tsan; then that
# libomp's ThreadSanitizer tool (Archer) is loaded, which supplies OpenMP's synchronisation:
# without it ThreadSanitizer would not see the hand-overs between the blocks of a grid (libomp
# is not instrumented) and would report them as races.
. "$(dirname "$0")/lib.sh"

echo "== tsan: the whole suite and the stress program under ThreadSanitizer =="
cmake --preset tsan --fresh "${werror[@]}" >/dev/null
cmake --workflow --preset tsan

echo "== tsan: libomp's ThreadSanitizer tool supplies OpenMP's synchronisation =="
out=$(QUVCUDA_STRESS_VERBOSE=1 ARCHER_OPTIONS=verbose=1 \
  TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1 \
  build/tsan/tests/quvcuda_stress 1 1 2 2>&1)
grep -q "Archer detected OpenMP application with TSan" <<<"$out" || { echo "$out"; fail "archer not loaded"; }
echo "archer loaded"
echo "sanitizer-tsan-stress OK"
