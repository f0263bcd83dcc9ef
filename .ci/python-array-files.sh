#!/usr/bin/env bash
# Checks the Python reader and writer of the array files (python/quvcuda_ndarray): pip
# installs the package into the tools' virtual environment, and its pytest suite agrees with
# the C++ reader and writer (build/host/tools/ndarray_roundtrip; built here when missing).
. "$(dirname "$0")/lib.sh"

ensure_built host
"$ci_venv/bin/pip" install -q --disable-pip-version-check ./python/quvcuda_ndarray
QUVCUDA_NDARRAY_TOOL="$root/build/host/tools/ndarray_roundtrip" \
  "$ci_venv/bin/python" -m pytest -q -rs -p no:cacheprovider python/quvcuda_ndarray/tests
pass "pytest: Python and C++ readers and writers agree"
echo "python-array-files OK"
