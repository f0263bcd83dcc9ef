#!/usr/bin/env bash
# CI: the library, tests and tools built with clang (warnings as errors) and passing, then
# the whole suite and the concurrency stress program under ThreadSanitizer (clang).
# QUVCUDA_CI_ASAN_CLANG=1 adds the suite under clang's AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

. .ci/packages.sh
ensure_packages cmake ninja-build libgtest-dev clang-14 clang libomp-14-dev libclang-rt-14-dev
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

# Warnings are errors: through the project's option where it has one, else the flag.
if grep -q QUVCUDA_WARNINGS_AS_ERRORS CMakeLists.txt cmake/*.cmake; then
  werror=(-DQUVCUDA_WARNINGS_AS_ERRORS=ON)
else
  werror=(-DCMAKE_CXX_FLAGS=-Werror)
fi

echo "== clang: library, tests and tools, warnings as errors (${werror[*]}) =="
cmake --preset clang --fresh "${werror[@]}" >/dev/null
cmake --workflow --preset clang
echo "clang done at ${SECONDS}s"

# The build above compiles with OpenMP, under which clang lets some diagnostics pass that it
# gives without it (a CUDA build's .cpp files, a user's code): the value types' consumer
# compiles with clang alone too, built for the baseline and for AVX2.
echo "== clang without OpenMP: a user's code with the value types =="
for flags in "" "-mavx2"; do
  clang++ -std=c++17 -O2 -Werror -fsyntax-only $flags -Iinclude -Ibuild/clang/include tests/consumer/value_types.cpp
done

# clang's AddressSanitizer + UBSan run (about 3.5 minutes more on 2 cores) only on request.
if [ "${QUVCUDA_CI_ASAN_CLANG:-0}" = 1 ]; then
  echo "== asan-clang: the whole suite under clang's AddressSanitizer + UBSan =="
  cmake --preset asan-clang --fresh "${werror[@]}" >/dev/null
  cmake --workflow --preset asan-clang
  echo "asan-clang done at ${SECONDS}s"
fi

echo "== tsan: the whole suite and the stress program under ThreadSanitizer =="
cmake --preset tsan --fresh "${werror[@]}" >/dev/null
cmake --workflow --preset tsan
echo "tsan done at ${SECONDS}s"

echo "== tsan: libomp's ThreadSanitizer tool supplies OpenMP's synchronisation =="
# Without it ThreadSanitizer would not see the hand-overs between the blocks of a grid
# (libomp is not instrumented) and would report them as races.
out=$(QUVCUDA_STRESS_VERBOSE=1 ARCHER_OPTIONS=verbose=1 \
  TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1 \
  build/tsan/tests/quvcuda_stress 1 1 2 2>&1)
grep -q "Archer detected OpenMP application with TSan" <<<"$out" || { echo "$out"; echo "archer not loaded"; exit 1; }
echo "archer loaded"
echo "clang-tsan OK"
