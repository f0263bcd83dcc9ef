// SPDX-License-Identifier: Apache-2.0
// The test executable: prints the library banner and exits with 0, whatever its arguments.
#include <quvcuda/common.hpp>

#include <cstdio>

int main() {
    std::puts("VAZEREZA2: Cuda Library Tests.");
    return 0;
}
