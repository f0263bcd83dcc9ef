#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the cuda backend's default device architectures: real code (SASS) for the lowest
# architecture of each major version the toolkit lists (from 5.2 where it has it), PTX for
# the newest major version; the configured QUVCUDA_CUDA_ARCHITECTURES is that list, the
# compile commands carry each of its -gencode forms, and one library unit goes through
# ptxas for all of them. Needs nvcc, no GPU.
. "$(dirname "$0")/lib.sh"
have_nvcc || { echo "cuda-default-architectures: no nvcc, nothing to check"; exit 0; }

codes=$(nvcc --list-gpu-code | sed -n 's/^sm_\([0-9]*\)$/\1/p' | sort -n | uniq)
floor=$(echo "$codes" | head -n 1)
echo "$codes" | grep -qx 52 && floor=52
expect="" last=""
for c in $codes; do
  [ "$c" -lt "$floor" ] && continue
  [ "$((c / 10))" = "$last" ] && continue
  expect="$expect;$c-real" last=$((c / 10))
done
expect=${expect#;}
expect="${expect%-real}"
dir=build/cuda-default-architectures
rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUVCUDA_BACKEND=cuda \
  -DQUVCUDA_BUILD_TESTS=OFF -DQUVCUDA_BUILD_TOOLS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
got=$(sed -n 's/^QUVCUDA_CUDA_ARCHITECTURES:STRING=//p' "$dir/CMakeCache.txt")
[ "$got" = "$expect" ] || fail "default architectures $got, expected $expect"
IFS=';' read -ra archs <<<"$got"
for a in "${archs[@]}"; do
  n=${a%-real}
  if [ "$a" = "$n" ]; then code="compute_$n,sm_$n"; else code="sm_$n"; fi
  grep -q -- "arch=compute_$n,code=\[$code\]" "$dir/compile_commands.json" ||
    fail "no device code for $a in the default build's commands"
done
cmake --build "$dir" --target CMakeFiles/quvcuda.dir/src/quvcumath.cu.o >/dev/null
pass "default device architectures $got (real code per major version, PTX for the newest)"
echo "cuda-default-architectures OK"
