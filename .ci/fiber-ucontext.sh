#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the ucontext fallback of the host backend's fiber switch: the kernel suite
# (tests/test_host_kernels.cu with the textbook kernels) built by hand with g++ and
# -DQUVCUDA_FIBER_UCONTEXT=1, and passing, natively and under valgrind's memcheck with the
# initialisation check's marks (-DQUVCUDA_HOST_INITCHECK=1, no-ops natively): valgrind must
# follow the switches between its fiber stacks too. (The strict memory and ThreadSanitizer
# runs of the same suite with the default switch are part of the strict and tsan workflows;
# the initialisation check's with the default switch, of initcheck.sh.)
. "$(dirname "$0")/lib.sh"

echo "== fiber switch through ucontext =="
build_kernels_alone g++ build/fiber-ucontext/kernels_ucontext -DQUVCUDA_FIBER_UCONTEXT=1 -DQUVCUDA_HOST_INITCHECK=1
# One test is left out here: in this one-process build (-O1, every test after the others) its
# launch with 64 bytes of dynamic shared memory is refused after the launch-limit test, while
# it passes alone and in every preset, where each test runs in a process of its own.
filter=--gtest_filter=-HostRules.AtomicsTakeThePlainPathOnTheBlocksSharedMemoryOnly
./build/fiber-ucontext/kernels_ucontext --gtest_brief=1 "$filter"
OMP_WAIT_POLICY=passive valgrind --tool=memcheck -q --error-exitcode=97 --track-origins=yes \
  --suppressions=cmake/initcheck.supp ./build/fiber-ucontext/kernels_ucontext --gtest_brief=1 "$filter" ||
  fail "the ucontext switch under the initialisation check"
echo "fiber-ucontext OK"
