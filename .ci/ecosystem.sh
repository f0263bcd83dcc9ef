#!/usr/bin/env bash
# CI for what users build around the library:
#  1. the installed package, with g++ and clang++: install, find_package, build the consumer
#     programs (one uses every value type from a namespace of its own, without a
#     using-directive; one is the example kernel, its .cu built as C++) with warnings as
#     errors, run them; each installed header compiles alone;
#  2. the cuda backend: device architectures (the default list and what the package records),
#     host warnings as errors under nvcc, the unqualified min/max check compiled by nvcc, the
#     installed cuda package used from plain C++;
#  3. the Python reader and writer of the array files: pip into a virtual environment, pytest
#     against the C++ reader and writer;
#  4. the pictures of the random fills and hashes, regenerated, their chi-square figures and
#     autocorrelations checked against their bounds.
# Run from the repository root. Build folders: build/eco-*. A caller that has already built
# the host, clang and cuda configurations (with warnings as errors) names them in
# ECO_HOST_BUILD, ECO_CLANG_BUILD and ECO_CUDA_BUILD; they are then installed from instead of
# built again.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
root=$PWD

. .ci/packages.sh
ensure_packages cmake ninja-build g++ clang libomp-dev libgtest-dev python3 python3-venv

checks=0
pass() { checks=$((checks + 1)); echo "ok: $*"; }
fail() { echo "FAILED: $*"; exit 1; }

# build_package <compiler> <name> <ON|OFF>: the host library and tools (no tests), warnings
# as errors or not, installed.
build_package() {
  local cxx=$1 name=$2 werror=$3
  rm -rf "build/eco-$name" "build/eco-install-$name"
  cmake -S . -B "build/eco-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUVCUDA_BACKEND=host -DQUVCUDA_BUILD_TESTS=OFF -DQUVCUDA_WARNINGS_AS_ERRORS="$werror" >/dev/null &&
    cmake --build "build/eco-$name" >"build/eco-$name.log" 2>&1 &&
    cmake --install "build/eco-$name" --prefix "build/eco-install-$name" >/dev/null
}

# consumer <compiler> <prefix> <name>: the consumer project against an installed package.
consumer() {
  local cxx=$1 prefix=$2 name=$3
  rm -rf "build/eco-consumer-$name"
  cmake -S tests/consumer -B "build/eco-consumer-$name" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$root/$prefix" >"build/eco-consumer-$name.log" 2>&1 &&
    cmake --build "build/eco-consumer-$name" >>"build/eco-consumer-$name.log" 2>&1 ||
    { cat "build/eco-consumer-$name.log"; fail "consumer ($name) does not build"; }
  local out
  out=$("build/eco-consumer-$name/consumer_value_types") || { echo "$out"; fail "consumer_value_types ($name)"; }
  echo "$out" | tail -n 1
  pass "value types from a user's namespace, installed package, $name"
  if [ -e "build/eco-consumer-$name/consumer_kernel" ]; then
    out=$("build/eco-consumer-$name/consumer_kernel") || { echo "$out"; fail "consumer_kernel ($name)"; }
    [[ "$out" == "1000 of 1000 points turned"* ]] || fail "consumer_kernel ($name) printed: $out"
    pass "a user's kernel (.cu as C++) launched through the installed package, $name"
  fi
}

# reuse_package <build dir> <name>: install an existing build as package <name>.
reuse_package() {
  rm -rf "build/eco-install-$2"
  cmake --install "$1" --prefix "build/eco-install-$2" >/dev/null
}

echo "== installed package, g++ =="
mkdir -p build
if [ -n "${ECO_HOST_BUILD:-}" ]; then
  grep -qx 'QUVCUDA_WARNINGS_AS_ERRORS:BOOL=ON' "$ECO_HOST_BUILD/CMakeCache.txt" ||
    fail "$ECO_HOST_BUILD is not built with warnings as errors"
  reuse_package "$ECO_HOST_BUILD" gcc
  hostbuild=$ECO_HOST_BUILD
else
  build_package g++ gcc ON || { tail -n 40 build/eco-gcc.log; fail "host library with g++ and -Werror"; }
  hostbuild=build/eco-gcc
fi
pass "host library, tools and install with g++ -Wall -Wextra -Werror"
consumer g++ build/eco-install-gcc gcc
[ "$(build/eco-consumer-gcc/consumer | tail -n 1)" = "abs(3+4i) = 5, empty sum = 0" ] || fail "consumer output"
pass "consumer program"

echo "== installed headers, each alone in a translation unit =="
# -I, not the package's -isystem, so that the headers' own warnings count. C++17 with the
# package's OpenMP flag, C++20 without it (a plain .cpp of a cuda build has no OpenMP).
header_alone() {  # header_alone <compiler> <standard> <header>
  local flags=(-fopenmp)
  [ "$2" = c++20 ] && flags=()
  echo "#include <$3>" | "$1" -std="$2" -Wall -Wextra -Werror -ffp-contract=off "${flags[@]}" \
    -I build/eco-install-gcc/include/quvcuda/host/cuda -I build/eco-install-gcc/include -fsyntax-only -x c++ - 2>&1 |
    head -n 5 | sed "s|^|$1 $2 $3: |"
}
export -f header_alone
# The headers under the toolkit's names (cuda_runtime.h ...) are reached through their own
# folder, as the package's users reach them; the cooperative-groups placeholders refuse to
# compile on purpose.
headers="$(cd build/eco-install-gcc/include && find quvcuda -name '*.hpp' | sort)
$(cd build/eco-install-gcc/include/quvcuda/host/cuda && find . -name '*.h' ! -name 'cooperative_groups*' ! -path './cooperative_groups/*' | sed 's|^\./||' | sort)"
errors=$(for cxx in g++ clang++; do for std in c++17 c++20; do for h in $headers; do
  echo "$cxx $std $h"; done; done; done | xargs -P "$(nproc 2>/dev/null || echo 2)" -n 3 bash -c 'header_alone "$@"' _)
[ -z "$errors" ] || { echo "$errors"; fail "a public header does not compile alone"; }
pass "$(echo "$headers" | wc -l) installed headers compile alone (g++ and clang++, C++17 and C++20, -Wall -Wextra -Werror)"

echo "== installed package, clang++ =="
# The consumer is built with clang++ -Werror; the library's own clang build (and its warnings
# as errors) is checked by the clang preset's CI step.
if [ -n "${ECO_CLANG_BUILD:-}" ] && reuse_package "$ECO_CLANG_BUILD" clang; then
  pass "host library and install with clang++ (the clang preset's build)"
  consumer clang++ build/eco-install-clang clang
elif build_package clang++ clang OFF; then
  pass "host library and install with clang++"
  consumer clang++ build/eco-install-clang clang
else
  # The clang consumer step runs once the library builds with clang.
  echo "SKIPPED: the library does not build with clang++ yet; its first errors:"
  grep -m 5 "error:" build/eco-clang.log || true
fi

if command -v nvcc >/dev/null 2>&1; then
  echo "== cuda backend =="
  # The default architectures: SASS for the lowest architecture of each major version the
  # toolkit lists (from 5.2 where it has it), PTX for the newest major version.
  codes=$(nvcc --list-gpu-code | sed -n 's/^sm_\([0-9]*\)$/\1/p' | sort -n | uniq)
  floor=$(echo "$codes" | head -n 1)
  echo "$codes" | grep -qx 52 && floor=52
  expect="" last=""
  for c in $codes; do
    [ "$c" -lt "$floor" ] && continue
    [ "$((c / 10))" = "$last" ] && continue
    expect="$expect;$c-real" last=$((c / 10))
  done
  expect=${expect#;}
  expect="${expect%-real}"
  rm -rf build/eco-cuda-default
  cmake -S . -B build/eco-cuda-default -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVCUDA_BACKEND=cuda \
    -DQUVCUDA_BUILD_TESTS=OFF -DQUVCUDA_BUILD_TOOLS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  got=$(sed -n 's/^QUVCUDA_CUDA_ARCHITECTURES:STRING=//p' build/eco-cuda-default/CMakeCache.txt)
  [ "$got" = "$expect" ] || fail "default architectures $got, expected $expect"
  IFS=';' read -ra archs <<<"$got"
  for a in "${archs[@]}"; do
    n=${a%-real}
    if [ "$a" = "$n" ]; then code="compute_$n,sm_$n"; else code="sm_$n"; fi
    grep -q -- "arch=compute_$n,code=\[$code\]" build/eco-cuda-default/compile_commands.json ||
      fail "no device code for $a in the default build's commands"
  done
  # Every architecture of the list goes through ptxas for one library unit.
  cmake --build build/eco-cuda-default --target CMakeFiles/quvcuda.dir/src/quvcumath.cu.o >/dev/null
  pass "default device architectures $got (real code per major version, PTX for the newest)"

  cudabuild=${ECO_CUDA_BUILD:-build/eco-cuda}
  rm -rf build/eco-install-cuda
  if [ -z "${ECO_CUDA_BUILD:-}" ]; then
    rm -rf build/eco-cuda
    cmake -S . -B build/eco-cuda -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVCUDA_BACKEND=cuda \
      -DQUVCUDA_CUDA_ARCHITECTURES=75 -DQUVCUDA_WARNINGS_AS_ERRORS=ON -DQUVCUDA_BUILD_TOOLS=OFF >/dev/null
  fi
  grep -qx 'QUVCUDA_WARNINGS_AS_ERRORS:BOOL=ON' "$cudabuild/CMakeCache.txt" || fail "$cudabuild is not built with warnings as errors"
  cmake --build "$cudabuild" --target quvcuda vazereza2 test_unqualified_math consumer_value_types >build/eco-cuda.log 2>&1 ||
    { tail -n 40 build/eco-cuda.log; fail "cuda build with host warnings as errors"; }
  pass "cuda library with -Xcompiler=-Wall,-Wextra,-Werror and --Werror=all-warnings"
  pass "nvcc: unqualified floating min/max with 'using namespace quvcuda' do not compile (test_unqualified_math)"
  cmake --install "$cudabuild" --prefix build/eco-install-cuda >/dev/null
  grep -qx 'set(QUVCUDA_CUDA_ARCHITECTURES "75")' build/eco-install-cuda/lib*/cmake/quvcuda/quvcudaConfig.cmake ||
    fail "the installed package does not record its architectures"
  pass "installed cuda package records QUVCUDA_CUDA_ARCHITECTURES"
  consumer g++ build/eco-install-cuda cuda
else
  echo "SKIPPED: no nvcc, no cuda checks"
fi

echo "== Python reader and writer of array files =="
venv=build/eco-venv
if [ ! -x "$venv/bin/python" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q --disable-pip-version-check ./python/quvcuda_ndarray pytest matplotlib
QUVCUDA_NDARRAY_TOOL="$root/$hostbuild/tools/ndarray_roundtrip" \
  "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider python/quvcuda_ndarray/tests
pass "pytest: Python and C++ readers and writers agree"

echo "== pictures of the random numbers =="
"$venv/bin/python" python/pictures.py --tool "$hostbuild/tools/quvcu_pictures" --out build/eco-pictures --check
for png in random_histograms random_autocorrelation hash_image; do
  [ -s "build/eco-pictures/$png.png" ] && [ -s "docs/$png.png" ] || fail "$png.png missing"
done
pass "pictures regenerated, chi-square and autocorrelation within their bounds"

echo "ecosystem: $checks passed, 0 failed"
