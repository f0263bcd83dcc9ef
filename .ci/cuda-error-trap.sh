#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the error trap against the real CUDA runtime on a machine without a device:
# quvcu_trapcheck (build/cuda/tools, built by cuda-build.sh) reports the runtime's error and
# its first line is "trapcheck :" followed by the text it announces as expected.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-error-trap: no nvcc, nothing to check"; exit 0; }

log=build/cuda-error-trap.txt
./build/cuda/tools/quvcu_trapcheck | tee "$log"
text=$(sed -n 's/^expected text: //p' "$log")
[ "$(head -n1 "$log")" = "trapcheck :$text" ] || fail "trap line mismatch"
echo "cuda-error-trap OK"
