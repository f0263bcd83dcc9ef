// SPDX-License-Identifier: Apache-2.0
// The other half: plain C++.
#include <cstdio>

int run_doubling(int n);

int main() {
    const int right = run_doubling(1000);
    std::printf("%d of 1000 doubled\n", right);
    return right == 1000 ? 0 : 1;
}
