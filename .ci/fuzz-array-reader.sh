#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzzes the array-file reader fread_ndarray: builds the fuzz preset (clang, libFuzzer,
# AddressSanitizer and UBSan) and runs fuzz_fread_ndarray (float, int, double) for
# QUVCUDA_FUZZ_SECONDS (60) seconds from the committed seed corpus. The target checks every
# record against its own parser of the file format and the write/read round trip; any crash,
# leak, sanitizer report or oracle failure fails this script.
. "$(dirname "$0")/lib.sh"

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
  fail "fuzz_fread_ndarray exited with status $status"
fi
echo "fuzz-array-reader OK: no crash, leak or oracle failure"
