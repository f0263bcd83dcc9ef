#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the initialisation check (QUVCUDA_INITCHECK: the host runtime marks what a GPU leaves
# undefined for Valgrind's memcheck): in build/initcheck, the kernels of tests/initcheck that
# read memory nothing wrote must each be reported at their source line and their fixed forms
# not at all, and the kernel suite with the textbook kernels, the memory and managed suites,
# the example and the stress program must run under memcheck with no report. Only those
# targets are built: memcheck runs one thread at a time, and the whole suite (cmake
# --workflow --preset initcheck) takes minutes more, most of them in test_dops.
. "$(dirname "$0")/lib.sh"

echo "== initialisation check: the unwritten reads reported, the suites clean =="
grep -qx 'QUVCUDA_WARNINGS_AS_ERRORS:BOOL=ON' build/initcheck/CMakeCache.txt 2>/dev/null ||
  cmake --preset initcheck "${werror[@]}" >/dev/null
targets=(test_host_kernels test_host_memory test_host_managed uninitialised_kernels example_host_kernel quvcuda_stress)
cmake --build --preset initcheck --target "${targets[@]}" >build/initcheck-build.log 2>&1 ||
  { tail -n 40 build/initcheck-build.log; fail "build/initcheck does not build"; }
tests='^(initcheck_reports_uninitialised_reads|test_host_kernels|test_host_memory|test_host_managed|example_host_kernel|stress)$'
(cd build/initcheck && ctest -R "$tests" --output-on-failure) || fail "initialisation check"
echo "initcheck OK"
