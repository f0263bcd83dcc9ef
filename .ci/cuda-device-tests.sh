#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the cuda build's suite on a GPU: ctest in build/cuda (built by cuda-build.sh). .ci/run
# runs it where nvidia-smi finds a device.
. "$(dirname "$0")/lib.sh"
nvidia-smi >/dev/null 2>&1 || { echo "cuda-device-tests: no device, nothing to run"; exit 0; }

ctest --test-dir build/cuda --output-on-failure
echo "cuda-device-tests OK"
