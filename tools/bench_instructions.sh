#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Instructions per item of Google Benchmark functions, counted by callgrind: a repeatable
# figure beside the timings, which vary from run to run on shared machines.
#   tools/bench_instructions.sh build/bench/bench/bench_vect3 BM_inverse_ours_double BM_inverse_eigen_double
# The counts are of everything the benchmark runs per item: a call left inside an
# operation shows as a higher count (compare with `objdump -d` of the binary).
# Needs valgrind; NAME is a benchmark of bench_vect3 or bench_vect24, which count one pass
# of their 1024 items when run under callgrind.
set -u
bin=$1; shift
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for name in "$@"; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$tmp" "$bin" \
    --benchmark_filter="^${name}\$" --benchmark_min_time=0.01 --benchmark_repetitions=1 >/dev/null 2>&1
  ir=$(callgrind_annotate "$tmp" 2>/dev/null | grep -m1 'PROGRAM TOTALS' | awk '{gsub(",","",$1); print $1}')
  echo "$name $(python3 -c "print(round(${ir:-0} / 1024, 1))") instr/op"
done
