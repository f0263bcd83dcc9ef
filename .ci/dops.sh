#!/usr/bin/env bash
# Fuzzes fread_ndarray: builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UBSan) and runs fuzz_fread_ndarray for about a minute from the committed seed corpus. The
# target checks every record against its own parser of the file format and the write/read
# round trip; any crash, leak, sanitizer report or oracle failure fails this script. Where
# nvcc exists, also checks in the PTX that the device hashes are their fused forms.
set -euo pipefail

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "== installing clang and libFuzzer"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
echo "== building fuzz_fread_ndarray (cmake --workflow --preset fuzz)"
cmake --workflow --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp fuzz/corpus/fread_ndarray/* "$work/corpus/"

seconds="${QUVCUDA_FUZZ_SECONDS:-60}"
echo "== fuzzing fread_ndarray (float, int, double) for ${seconds} s against the format parser and the round trip"
status=0
build/fuzz/fuzz/fuzz_fread_ndarray -max_total_time="$seconds" -close_fd_mask=1 -rss_limit_mb=1024 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/log" || status=$?
grep -E "^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 40 "$work/log"
  for a in "$work"/artifacts/*; do
    [ -e "$a" ] && { echo "-- failing input $a:"; od -A d -t x1 "$a" | head -n 20; }
  done
  echo "FAIL: fuzz_fread_ndarray exited with status $status"
  exit 1
fi
echo "OK: no crash, leak or oracle failure"

# On a GPU the plain hashes are the fused forms: in the PTX of a kernel calling fhash1d_su /
# fhash3d_su and of one calling the *_device forms (explicit fmaf), the arithmetic is the
# same instruction for instruction (counts of fma, mul, add and div per kernel).
if command -v nvcc >/dev/null 2>&1; then
  echo "== PTX: fhash1d_su / fhash3d_su on the device are the fused forms"
  mkdir -p "$work/ptx/quvcuda"
  printf '#pragma once\n#define QUVCUDA_VERSION_STRING "0"\n#define QUVCUDA_BACKEND_NAME "cuda"\n#define QUVCUDA_BACKEND_CUDA 1\n' \
    > "$work/ptx/quvcuda/config.hpp"
  cat > "$work/ptx/hashes.cu" <<'CU'
#include <quvcuda/quvcu_random.hpp>
__global__ void plain1(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash1d_su(x[threadIdx.x]); }
__global__ void fused1(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash1d_su_device(x[threadIdx.x]); }
__global__ void plain3(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash3d_su(x[0], x[1], x[threadIdx.x]); }
__global__ void fused3(const float* x, float* o) { o[threadIdx.x] = quvcuda::fhash3d_su_device(x[0], x[1], x[threadIdx.x]); }
CU
  nvcc -std=c++17 -arch=sm_75 -ptx -Iinclude -I"$work/ptx" "$work/ptx/hashes.cu" -o "$work/ptx/hashes.ptx"
  counts() {
    awk -v k="$1" '/\.entry/ { on = index($0, k "P") > 0 } on && /^[ \t]*(fma|mul|add|div)\.[a-z.]*f32/ { n[$1]++ }
      END { for (op in n) printf "%s=%d ", op, n[op]; print "" }' "$work/ptx/hashes.ptx" | tr ' ' '\n' | sort | tr '\n' ' '
  }
  for d in 1 3; do
    plain="$(counts "plain$d")"
    fused="$(counts "fused$d")"
    echo "   fhash${d}d plain: $plain"
    echo "   fhash${d}d fused: $fused"
    if [ "$plain" != "$fused" ] || [ -z "${plain// /}" ]; then
      echo "FAIL: the device code of fhash${d}d differs from its fused form"
      exit 1
    fi
  done
  echo "OK: same arithmetic"
else
  echo "== nvcc not found: PTX check of the device hashes skipped"
fi
