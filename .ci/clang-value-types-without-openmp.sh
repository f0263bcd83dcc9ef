#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a user's code with the value types (tests/consumer/value_types.cpp) compiles
# with clang -Werror without OpenMP, for the baseline and for AVX2. The library's own clang
# build compiles with OpenMP, under which clang lets some diagnostics pass that it gives
# without it (a CUDA build's .cpp files, a user's code).
. "$(dirname "$0")/lib.sh"

[ -e build/clang/include/quvcuda/config.hpp ] || cmake --preset clang >/dev/null  # the configuration header
for flags in "" "-mavx2"; do
  clang++ -std=c++17 -O2 -Werror -fsyntax-only $flags -Iinclude -Ibuild/clang/include tests/consumer/value_types.cpp
  pass "value types, clang++ without OpenMP ${flags:-(baseline)}"
done
echo "clang-value-types-without-openmp OK"
