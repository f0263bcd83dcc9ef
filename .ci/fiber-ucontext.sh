#!/usr/bin/env bash
# Checks the ucontext fallback of the host backend's fiber switch: the kernel suite
# (tests/test_host_kernels.cu with the textbook kernels) built by hand with g++ and
# -DQUVCUDA_FIBER_UCONTEXT=1, and passing. (The strict memory and ThreadSanitizer runs of
# the same suite with the default switch are part of the strict and tsan workflows.)
. "$(dirname "$0")/lib.sh"

echo "== fiber switch through ucontext =="
build_kernels_alone g++ build/fiber-ucontext/kernels_ucontext -DQUVCUDA_FIBER_UCONTEXT=1
./build/fiber-ucontext/kernels_ucontext --gtest_brief=1
echo "fiber-ucontext OK"
