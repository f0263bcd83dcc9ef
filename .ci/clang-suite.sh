#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the library, tests and tools build with clang with warnings as errors and that
# the whole suite passes: cmake --workflow --preset clang (build/clang, which the installed
# package check reuses).
. "$(dirname "$0")/lib.sh"

cmake --preset clang --fresh "${werror[@]}" >/dev/null
cmake --workflow --preset clang
echo "clang-suite OK"
