#!/bin/bash
# The device reductions keep several memory requests in flight per thread: compiles the
# header's dbuff_sum_kf / dbuff_minmax_kf for sm_75 with nvcc, disassembles the SASS and
# checks that the hot loop of each issues at least 8 global loads before its first add or
# compare. Needs nvcc; installs nvdisasm (pip, NVIDIA's wheel) into a throwaway venv.
set -euo pipefail
root=$(pwd)
want=${QUVCUDA_MIN_LOADS:-8}
nvcc=${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}
if [ ! -x "$nvcc" ]; then
  echo "perf.sh: nvcc not found (set NVCC)" >&2
  exit 1
fi
major=$("$nvcc" --version | sed -n 's/.*release \([0-9]*\)\..*/\1/p')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

disasm=$(command -v nvdisasm || true)
if [ -z "$disasm" ]; then
  python3 -m venv "$work/venv"
  "$work/venv/bin/pip" install -q "nvidia-cuda-nvdisasm>=${major},<$((major + 1))"
  disasm=$(find "$work/venv" -name nvdisasm -type f | head -1)
fi

mkdir -p "$work/inc/quvcuda"
sed -e 's/@PROJECT_VERSION@/0/' -e 's/@QUVCUDA_BACKEND@/cuda/' \
    -e 's/#cmakedefine01 QUVCUDA_BACKEND_CUDA/#define QUVCUDA_BACKEND_CUDA 1/' \
    cmake/config.hpp.in > "$work/inc/quvcuda/config.hpp"
cat > "$work/k.cu" <<'EOF'
#include <quvcuda/quvcuarray_dops.hpp>
template __global__ void quvcuda::dbuff_sum_kf<float>(float*, int, float*);
template __global__ void quvcuda::dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void quvcuda::dbuff_sum_kf<double>(double*, int, double*);
template __global__ void quvcuda::dbuff_minmax_kf<double>(double*, int, double*, double*);
EOF
"$nvcc" -std=c++17 -arch=sm_75 -cubin -I"$root/include" -I"$work/inc" "$work/k.cu" -o "$work/k.cubin"
"$disasm" -c "$work/k.cubin" > "$work/k.sass"

python3 - "$work/k.sass" "$want" <<'EOF'
import re, sys
sass, want = open(sys.argv[1]).read(), int(sys.argv[2])
funcs = re.split(r"//-+ \.text\.(\S+) -+", sass)
arith = {"sum": re.compile(r"\b[FD]ADD\b"), "minmax": re.compile(r"\b[FD]SETP\b")}
failed = False
for name, body in zip(funcs[1::2], funcs[2::2]):
    kind = "sum" if "dbuff_sum_kf" in name else "minmax" if "dbuff_minmax_kf" in name else None
    if kind is None:
        continue
    # Best basic block: global loads issued before the block's first add / compare.
    best = 0
    for block in re.split(r"^\.L_x_\d+:$", body, flags=re.M):
        loads = 0
        for line in block.splitlines():
            if arith[kind].search(line):
                best = max(best, loads)
                break
            if re.search(r"\bLDG\b", line):
                loads += 1
    ok = best >= want
    failed |= not ok
    print(f"perf.sh: {name}: {best} global loads before the first {'add' if kind == 'sum' else 'compare'} "
          f"(need {want}) {'ok' if ok else 'FAIL'}")
sys.exit(1 if failed else 0)
EOF
