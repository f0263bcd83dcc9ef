#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the device reductions keep several memory requests in flight per thread:
# compiles the header's dbuff_sum_kf / dbuff_minmax_kf (float and double) for sm_75 with
# nvcc, disassembles the SASS with nvdisasm and checks that the hot loop of each issues at
# least QUVCUDA_MIN_LOADS (8) global loads before its first add or compare. Needs nvcc, and
# nvdisasm on PATH or in the tools' virtual environment (install-packages.sh puts it there).
. "$(dirname "$0")/lib.sh"
want=${QUVCUDA_MIN_LOADS:-8}
nvcc=${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}
[ -x "$nvcc" ] || fail "nvcc not found (set NVCC)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

disasm=$(command -v nvdisasm || find "$ci_venv" -name nvdisasm -type f 2>/dev/null | head -n 1)
[ -n "$disasm" ] || fail "nvdisasm not found (run .ci/install-packages.sh)"

mkdir -p "$work/inc/quvcuda"
sed -e 's/@PROJECT_VERSION@/0/' -e 's/@QUVCUDA_BACKEND@/cuda/' \
    -e 's/#cmakedefine01 QUVCUDA_BACKEND_CUDA/#define QUVCUDA_BACKEND_CUDA 1/' \
    -e 's/#cmakedefine01 \([A-Z_]*\)/#define \1 0/' \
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
    print(f"{name}: {best} global loads before the first {'add' if kind == 'sum' else 'compare'} "
          f"(need {want}) {'ok' if ok else 'FAIL'}")
sys.exit(1 if failed else 0)
EOF
echo "sass-reduction-loads-in-flight OK"
