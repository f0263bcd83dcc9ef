#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The race check (preset racecheck: every device thread its own ThreadSanitizer fiber, the
# runtime announcing barriers, collectives and launches). The table of racy kernels
# (tests/kernel_checks): each must be reported on its marked line with the runtime's line
# naming the kernel, and each fixed form must run clean. Then no false positives on a subset
# of the suite, to keep it to a few minutes on 2 cores: the textbook kernels and the barrier
# and collective rules (test_host_kernels), the warp collectives, cooperative groups and the
# synchronisation check (test_host_warp), the CUDA programs of tests/corpus as they are, the
# example and the stress program; `cmake --workflow --preset racecheck` runs the whole suite.
# Last, the package installed from that build gives the consumer project (tests/consumer)
# ThreadSanitizer's flags through find_package, and its kernel runs clean.
. "$(dirname "$0")/lib.sh"

cmake --preset racecheck "${werror[@]}" >/dev/null
targets=(kernel_check_races test_host_kernels test_host_warp quvcuda_stress example_host_kernel quvcuda vazereza2 quvcc)
for f in tests/corpus/*.cu; do targets+=("corpus_$(basename "$f" .cu)"); done
cmake --build --preset racecheck --target "${targets[@]}" >build/racecheck-ci.log 2>&1 ||
  { tail -n 40 build/racecheck-ci.log; fail "the race check does not build"; }

echo "== racy kernels reported, fixed kernels clean =="
ctest --preset racecheck -R '^kernel_check_' --output-on-failure | tail -n 3

echo "== no report on the suite's kernels =="
ctest --preset racecheck --output-on-failure \
  -R '^(Atomics|Barriers|CooperativeGroups|DeviceLanguage|Grids|HostRules|LaunchForms|TextbookKernels|Warp[A-Za-z]*)\.|^corpus_[a-z_]+_plain$|^stress$|^example_host_kernel$' |
  tail -n 3
echo "== an installed race-check package passes its flags on to the consumer project =="
install_from build/racecheck build/install-racecheck
TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1 consumer clang++ build/install-racecheck racecheck
find build/consumer-racecheck -name '*.o' -exec nm -u {} + | grep __tsan_func_entry >/dev/null ||
  fail "the consumer project was not compiled with ThreadSanitizer"
pass "consumer objects compiled with ThreadSanitizer"
echo "racecheck OK"
