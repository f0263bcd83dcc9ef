#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the installed host package with g++ and with clang++: build/host and build/clang
# (warnings as errors; built here when missing) installed, found with find_package by the
# consumer project (tests/consumer), which builds with warnings as errors: its consumer
# program prints the expected lines, the value-types program (every value type used from a
# namespace of its own, without a using-directive) and the example kernel (its .cu built as
# C++) run; a Makefile user builds the examples and the consumer program with the flags of
# `pkg-config --cflags --libs quvcuda` (tests/pkgconfig); the package's compile flags reach
# the consumer's targets but for those that opt out (QUVCUDA_NO_USER_FLAGS).
. "$(dirname "$0")/lib.sh"

echo "== installed package, g++ =="
ensure_built host
install_from build/host build/install-gcc
consumer g++ build/install-gcc gcc
out=$(build/consumer-gcc/consumer)
[ "$out" = $'pi = 3.1415926535897936\nmod(-7, 3) = 2\nabs(3+4i) = 5, empty sum = 0' ] || { echo "consumer printed: $out"; fail "consumer output"; }
pass "consumer program (find_package, g++)"
user_flags build/consumer-gcc gcc
pkgconfig_consumer "$root/build/install-gcc/lib/pkgconfig" gcc

echo "== installed package, clang++ =="
ensure_built clang
install_from build/clang build/install-clang
consumer clang++ build/install-clang clang
echo "installed-package OK"
