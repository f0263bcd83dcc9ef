#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the benchmark programs (bench/) build against the library and its peers
# (cmake --preset bench; cmake --build build/bench). They are not run here: their figures
# need a quiet machine (cmake --workflow --preset bench runs them).
. "$(dirname "$0")/lib.sh"

cmake --preset bench >/dev/null
cmake --build build/bench
echo "bench-programs-build OK"
