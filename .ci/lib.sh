# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2034
# Sourced by every CI script: runs from the repository root, sets the job count (from
# CMAKE_BUILD_PARALLEL_LEVEL when the caller sets it, else one per core) and names the
# tools' virtual environment that install-packages.sh fills.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}
ci_venv=${QUVCUDA_CI_VENV:-$root/build/ci-venv}
werror=(-DQUVCUDA_WARNINGS_AS_ERRORS=ON)

pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; exit 1; }
have_nvcc() { command -v nvcc >/dev/null 2>&1; }

# ensure_built <preset> [cmake options...]: build/<preset> configured with warnings as errors
# (configured here with the options given when it is not) and built. Under .ci/run the
# earlier steps have built it and this is a no-op.
ensure_built() {
  local preset=$1
  shift
  if ! grep -qx 'QUVCUDA_WARNINGS_AS_ERRORS:BOOL=ON' "build/$preset/CMakeCache.txt" 2>/dev/null; then
    cmake --preset "$preset" "${werror[@]}" "$@" >/dev/null
  fi
  cmake --build --preset "$preset" >"build/$preset-ensure.log" 2>&1 ||
    { tail -n 40 "build/$preset-ensure.log"; fail "build/$preset does not build"; }
}

# build_kernels_alone <compiler> <output> <flags...>: the host runtime, the textbook kernels
# and their suite built by hand with other options than the presets', and with the flags the
# CMake package gives its users (stack clash protection, so that a frame larger than a fiber
# stack faults at its guard page). Needs build/host's generated configuration header.
build_kernels_alone() {
  local cxx=$1 out=$2
  shift 2
  [ -e build/host/include/quvcuda/config.hpp ] || cmake --preset host >/dev/null
  mkdir -p "$(dirname "$out")"
  "$cxx" -std=c++17 -O1 -g -fopenmp -ffp-contract=off -fstack-clash-protection -Iinclude -Ibuild/host/include -Itests "$@" \
    -x c++ tests/test_host_kernels.cu tests/kernels/textbook.cu src/host/*.cpp src/quvcu_messages.cu -x none -lgtest -lgtest_main -pthread -o "$out"
}

# install_from <build dir> <prefix>: installs a build into a fresh prefix.
install_from() {
  rm -rf "$2"
  cmake --install "$1" --prefix "$2" >/dev/null
}

# consumer <compiler> <prefix> <name>: the consumer project (tests/consumer) built with
# <compiler> against the package installed in <prefix>, in build/consumer-<name>; runs its
# value-types program and, where built, the example kernel (its .cu built as C++).
consumer() {
  local cxx=$1 prefix=$2 name=$3 dir=build/consumer-$3 out
  rm -rf "$dir"
  cmake -S tests/consumer -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$root/$prefix" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "consumer ($name) does not build"; }
  out=$("$dir/consumer_value_types") || { echo "$out"; fail "consumer_value_types ($name)"; }
  echo "$out" | tail -n 1
  pass "value types from a user's namespace, installed package, $name"
  if [ -e "$dir/consumer_kernel" ]; then
    out=$("$dir/consumer_kernel") || { echo "$out"; fail "consumer_kernel ($name)"; }
    [[ "$out" == "1000 of 1000 points turned"* ]] || fail "consumer_kernel ($name) printed: $out"
    pass "a user's kernel (.cu as C++) launched through the installed package, $name"
  fi
}

# pkgconfig_consumer <pc folder> <name>: a Makefile user (tests/pkgconfig) builds the
# examples (.cu as C++) and the consumer program with g++ and `pkg-config --cflags --libs
# quvcuda` from <pc folder>, in build/pkgconfig-<name>, and runs them.
pkgconfig_consumer() {
  local pcdir=$1 dir=build/pkgconfig-$2 out
  rm -rf "$dir" && mkdir -p "$dir"
  PKG_CONFIG_PATH=$pcdir make -s -C tests/pkgconfig OUT="$root/$dir" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "Makefile consumer ($2) does not build"; }
  out=$("$dir/first_program") && [[ "$out" == "sum of 1000 random numbers: "* ]] || fail "first_program ($2) printed: $out"
  out=$("$dir/host_kernel") && [[ "$out" == "1000 of 1000 points turned"* ]] || fail "host_kernel ($2) printed: $out"
  out=$("$dir/consumer") && [[ "$out" == "pi = 3.1415926535897936"* ]] || fail "consumer ($2) printed: $out"
  pass "Makefile consumer through pkg-config, $2"
}

# user_flags <consumer build dir> <name>: the package's compile flags reach the consumer
# program and not the target that opted out (QUVCUDA_NO_USER_FLAGS), which still runs; with
# the variable QUVCUDA_NO_USER_FLAGS at find_package no target gets them.
user_flags() {
  local dir=$1 flag out
  local flags=(-ffp-contract=off -fstack-clash-protection -fopenmp)
  for flag in "${flags[@]}"; do
    ninja -C "$dir" -t commands consumer | grep -q -- "$flag" || fail "consumer ($2) is compiled without $flag"
    ! ninja -C "$dir" -t commands consumer_own_flags | grep -q -- "$flag" || fail "consumer_own_flags ($2) is compiled with $flag"
  done
  out=$("$dir/consumer_own_flags") && [[ "$out" == "pi = 3.1415926535897936"* ]] || fail "consumer_own_flags ($2) printed: $out"
  cmake -S tests/consumer -B "$dir-no-flags" -G Ninja -DCMAKE_PREFIX_PATH="$(sed -n 's/^CMAKE_PREFIX_PATH:[A-Z]*=//p' "$dir/CMakeCache.txt")" \
    -DQUVCUDA_NO_USER_FLAGS=ON >"$dir-no-flags.log" 2>&1 || { cat "$dir-no-flags.log"; fail "consumer with QUVCUDA_NO_USER_FLAGS ($2)"; }
  for flag in "${flags[@]}"; do
    ! ninja -C "$dir-no-flags" -t commands consumer | grep -q -- "$flag" || fail "QUVCUDA_NO_USER_FLAGS=ON: consumer ($2) is compiled with $flag"
  done
  pass "the package's compile flags and their opt-out (property and variable), $2"
}
