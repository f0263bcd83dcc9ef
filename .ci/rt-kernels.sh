#!/usr/bin/env bash
# CI for users' kernels on the host backend: the kernel suite with the ucontext fallback of
# the fiber switch (the strict memory mode and ThreadSanitizer runs of the same suite are
# part of the strict and tsan workflows), and, with QUVCUDA_CI_KERNELS_TSAN=1, the suite
# alone under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/packages.sh
ensure_packages cmake ninja-build g++ clang libgtest-dev libomp-dev
jobs=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

cmake --preset host >/dev/null  # the generated configuration header

# The runtime, the textbook kernels and their suite alone, built by hand with other options
# (and the flags the CMake package gives its users: stack clash protection, so that a frame
# larger than a fiber stack faults at its guard page).
sources=(tests/test_host_kernels.cu tests/kernels/textbook.cu src/host/*.cpp)
build_alone() {  # build_alone <compiler> <output> <flags...>
  local cxx=$1 out=$2
  shift 2
  "$cxx" -std=c++17 -O1 -g -fopenmp -ffp-contract=off -fstack-clash-protection -Iinclude -Ibuild/host/include -Itests "$@" \
    -x c++ "${sources[@]}" -x none -lgtest -lgtest_main -pthread -o "$out"
}
mkdir -p build/rt-kernels

echo "== fiber switch through ucontext =="
build_alone g++ build/rt-kernels/kernels_ucontext -DQUVCUDA_FIBER_UCONTEXT=1
./build/rt-kernels/kernels_ucontext --gtest_brief=1

[ "${QUVCUDA_CI_KERNELS_TSAN:-0}" = 1 ] || { echo "rt-kernels OK"; exit 0; }
echo "== ThreadSanitizer (clang), fiber switches announced =="
build_alone clang++ build/rt-kernels/kernels_tsan -fsanitize=thread
# The OpenMP runtime is not instrumented: its own synchronisation is invisible to TSan.
printf 'called_from_lib:libomp.so\nrace:libomp.so\n' >build/rt-kernels/tsan.supp
TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/build/rt-kernels/tsan.supp halt_on_error=1" ./build/rt-kernels/kernels_tsan --gtest_brief=1
echo "rt-kernels OK"
