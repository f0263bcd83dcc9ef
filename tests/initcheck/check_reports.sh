#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_reports.sh <uninitialised_kernels> <its source> <memcheck command...>: runs each case
# of the program under memcheck, faulty and fixed. A faulty form must fail with memcheck's
# error exit code and a report whose stack names the source line marked "reported here:
# <case>"; a fixed form must run with no report (memcheck runs with -q) and count what it
# should.
set -uo pipefail
program=$1 source=$2
shift 2
status=0
for case in fresh tail static_shared dynamic_shared; do
  line=$(grep -n "reported here:.*\b$case\b" "$source" | cut -d: -f1)
  [ -n "$line" ] || { echo "no line marked for $case in $source"; exit 2; }
  log=$(mktemp)
  "$@" "$program" "$case" >"$log" 2>&1
  rc=$?
  if [ "$rc" -eq 97 ] && grep -q "uninitialised value" "$log" && grep -q "$(basename "$source"):$line)" "$log"; then
    echo "ok: $case reported at $(basename "$source"):$line"
  else
    cat "$log"
    echo "FAILED: $case (exit $rc) not reported at $(basename "$source"):$line"
    status=1
  fi
  "$@" "$program" "$case" fixed >"$log" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] && ! grep -q "^==[0-9]*==" "$log"; then
    echo "ok: $case fixed: clean, $(grep -E "^$case \(fixed\)" "$log")"
  else
    cat "$log"
    echo "FAILED: $case fixed (exit $rc)"
    status=1
  fi
  rm -f "$log"
done
exit $status
