#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the whole host suite under AddressSanitizer + UBSan (g++, warnings as errors):
# cmake --workflow --preset asan; any sanitizer report fails the test that raised it.
. "$(dirname "$0")/lib.sh"

cmake --preset asan "${werror[@]}" >/dev/null
cmake --workflow --preset asan
echo "sanitizer-asan-ubsan OK"
