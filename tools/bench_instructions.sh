#!/bin/bash
# Instructions per item of Google Benchmark functions, counted by callgrind: a repeatable
# figure beside the timings, which vary from run to run on shared machines.
#   tools/bench_instructions.sh build/bench/bench/bench_vect3 BM_inverse_ours_double BM_inverse_hand_double
# Needs valgrind; NAME is a benchmark function in the anonymous namespace, the benchmark
# processes 1024 items per iteration.
set -u
bin=$1; shift
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for name in "$@"; do
  out=$(valgrind --tool=callgrind --callgrind-out-file="$tmp" --toggle-collect="(anonymous namespace)::${name}(benchmark::State&)" "$bin" --benchmark_filter="^${name}\$" --benchmark_min_time=0.05 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -E "^${name} ")
  iters=$(echo "$out" | awk '{print $6}')
  ir=$(callgrind_annotate "$tmp" 2>/dev/null | grep -m1 'PROGRAM TOTALS' | awk '{gsub(",","",$1); print $1}')
  echo "$name $(python3 -c "print(round($ir/($iters*1024),1))") instr/op"
done
