#!/usr/bin/env bash
# CI for users' kernels on the host backend: the kernel suite in strict memory mode, with
# the ucontext fallback of the fiber switch, and under ThreadSanitizer (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
for pkg in cmake ninja-build g++ clang libgtest-dev libomp-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
jobs=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

echo "== kernel suite, strict memory mode (host preset) =="
cmake --preset host >/dev/null
cmake --build --preset host --target test_host_kernels
QUVCUDA_STRICT_MEMORY=1 ./build/host/tests/test_host_kernels --gtest_brief=1

# The runtime, the textbook kernels and their suite alone, built by hand with other options.
sources=(tests/test_host_kernels.cu tests/kernels/textbook.cu src/host/*.cpp)
build_alone() {  # build_alone <compiler> <output> <flags...>
  local cxx=$1 out=$2
  shift 2
  "$cxx" -std=c++17 -O1 -g -fopenmp -ffp-contract=off -Iinclude -Ibuild/host/include -Itests "$@" \
    -x c++ "${sources[@]}" -x none -lgtest -lgtest_main -pthread -o "$out"
}
mkdir -p build/rt-kernels

echo "== fiber switch through ucontext =="
build_alone g++ build/rt-kernels/kernels_ucontext -DQUVCUDA_FIBER_UCONTEXT=1
./build/rt-kernels/kernels_ucontext --gtest_brief=1

echo "== ThreadSanitizer (clang), fiber switches announced =="
build_alone clang++ build/rt-kernels/kernels_tsan -fsanitize=thread
# The OpenMP runtime is not instrumented: its own synchronisation is invisible to TSan.
printf 'called_from_lib:libomp.so\nrace:libomp.so\n' >build/rt-kernels/tsan.supp
TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/build/rt-kernels/tsan.supp halt_on_error=1" ./build/rt-kernels/kernels_tsan --gtest_brief=1
echo "rt-kernels OK"
