#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the kernel suite alone, built by hand with clang -fsanitize=thread (fiber switches
# announced to ThreadSanitizer), under ThreadSanitizer with libomp's own synchronisation
# suppressed (the OpenMP runtime is not instrumented). The tsan workflow covers the same
# suite; .ci/run runs this one only with QUVCUDA_CI_KERNELS_TSAN=1.
. "$(dirname "$0")/lib.sh"

echo "== ThreadSanitizer (clang), fiber switches announced =="
build_kernels_alone clang++ build/tsan-kernels-alone/kernels_tsan -fsanitize=thread
printf 'called_from_lib:libomp.so\nrace:libomp.so\n' >build/tsan-kernels-alone/tsan.supp
TSAN_OPTIONS="ignore_noninstrumented_modules=1 suppressions=$PWD/build/tsan-kernels-alone/tsan.supp halt_on_error=1" \
  ./build/tsan-kernels-alone/kernels_tsan --gtest_brief=1
echo "sanitizer-tsan-kernels-alone OK"
