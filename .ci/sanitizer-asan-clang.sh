#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the whole host suite under clang's AddressSanitizer + UBSan (warnings as errors):
# cmake --workflow --preset asan-clang. About 3.5 minutes on 2 cores, so .ci/run runs it only
# with QUVCUDA_CI_ASAN_CLANG=1.
. "$(dirname "$0")/lib.sh"

cmake --preset asan-clang --fresh "${werror[@]}" >/dev/null
cmake --workflow --preset asan-clang
echo "sanitizer-asan-clang OK"
