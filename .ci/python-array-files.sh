#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Python reader and writer of the array files (python/quvcuda_ndarray): pip
# installs the package into the tools' virtual environment, and its pytest suite agrees with
# the C++ reader and writer (build/host/tools/ndarray_roundtrip; built here when missing);
# the p-values and bound checks of python/pictures.py (python/tests).
. "$(dirname "$0")/lib.sh"

ensure_built host
"$ci_venv/bin/pip" install -q --disable-pip-version-check ./python/quvcuda_ndarray
QUVCUDA_NDARRAY_TOOL="$root/build/host/tools/ndarray_roundtrip" \
  "$ci_venv/bin/python" -m pytest -q -rs -p no:cacheprovider python/quvcuda_ndarray/tests python/tests
pass "pytest: Python and C++ readers and writers agree; the pictures' statistics"
# The load and save benchmark against numpy, small: it prints its ratios and gates nothing.
"$ci_venv/bin/python" python/quvcuda_ndarray/bench/bench_io.py --side 1000 --rounds 5
echo "python-array-files OK"
