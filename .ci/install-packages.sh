#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything the CI scripts use, once, before they run (they assume it and install
# nothing): the Debian packages this machine lacks, and the Python tools in a virtual
# environment (build/ci-venv, or QUVCUDA_CI_VENV): numpy, pytest and matplotlib for the
# Python package's tests and the pictures, and where nvcc exists NVIDIA's nvdisasm and
# cuobjdump of the toolkit's major version (the toolkit here ships without them) for the
# SASS check and the check of the installed package's kernel images.
. "$(dirname "$0")/lib.sh"

debian=(
  cmake ninja-build g++ python3 python3-venv
  clang clang-14 libomp-dev libomp-14-dev libclang-rt-14-dev  # clang, its OpenMP, sanitizers and libFuzzer
  libgtest-dev                                                # the suites
  pkgconf make dpkg-dev                                       # a Makefile user of the package; the .deb's dependencies
  libclang-14-dev                                             # the .cu translator (tools/quvcc)
  valgrind libc6-dbg                                          # the initialisation check
  libbenchmark-dev libeigen3-dev libtbb-dev libglm-dev        # the benchmarks and their peers
)
python=(numpy pytest matplotlib)

need=()
for pkg in "${debian[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

if have_nvcc; then
  major=$(nvcc --version | sed -n 's/.*release \([0-9]*\)\..*/\1/p')
  command -v nvdisasm >/dev/null 2>&1 || python+=("nvidia-cuda-nvdisasm>=${major},<$((major + 1))")
  command -v cuobjdump >/dev/null 2>&1 || python+=("nvidia-cuda-cuobjdump>=${major},<$((major + 1))")
fi
[ -x "$ci_venv/bin/python" ] || { rm -rf "$ci_venv"; python3 -m venv "$ci_venv"; }
"$ci_venv/bin/pip" install -q --disable-pip-version-check "${python[@]}"
echo "packages: Debian ${#debian[@]} (installed ${#need[@]}), Python in $ci_venv: ${python[*]}"
