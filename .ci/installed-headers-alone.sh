#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that each installed public header compiles alone in a translation unit, with g++
# and clang++, C++17 with the package's OpenMP flag and C++20 without it (a plain .cpp of a
# cuda build has no OpenMP), -Wall -Wextra -Werror, included with -I rather than the
# package's -isystem so that the headers' own warnings count.
. "$(dirname "$0")/lib.sh"

ensure_built host
install_from build/host build/install-headers
header_alone() {  # header_alone <compiler> <standard> <header>
  local flags=(-fopenmp)
  [ "$2" = c++20 ] && flags=()
  echo "#include <$3>" | "$1" -std="$2" -Wall -Wextra -Werror -ffp-contract=off "${flags[@]}" \
    -I build/install-headers/include/quvcuda/host/cuda -I build/install-headers/include -fsyntax-only -x c++ - 2>&1 |
    head -n 5 | sed "s|^|$1 $2 $3: |"
}
export -f header_alone
# The headers under the toolkit's names (cuda_runtime.h ...) are reached through their own
# folder, as the package's users reach them; those that stand for what the host backend does
# not provide refuse to compile on purpose and are left out.
headers="$(cd build/install-headers/include && find quvcuda -name '*.hpp' | sort)
$(cd build/install-headers/include/quvcuda/host/cuda && grep -L -r 'quvcuda: refuses on purpose' --include='*.h' . | sed 's|^\./||' | sort)"
errors=$(for cxx in g++ clang++; do for std in c++17 c++20; do for h in $headers; do
  echo "$cxx $std $h"; done; done; done | xargs -P "$jobs" -n 3 bash -c 'header_alone "$@"' _)
[ -z "$errors" ] || { echo "$errors"; fail "a public header does not compile alone"; }
pass "$(echo "$headers" | wc -l) installed headers compile alone (g++ and clang++, C++17 and C++20, -Wall -Wextra -Werror)"
echo "installed-headers-alone OK"
