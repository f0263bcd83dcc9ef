// SPDX-License-Identifier: Apache-2.0
// Independent model of the buffer reductions' documented grids and orders of addition, for
// the suites and the stress program (no test framework needed).
#pragma once

#include <cmath>
#include <vector>

namespace qtest {

// The grid of the reductions, written out again: one thread up to N = single, else
// (int)sqrtf(N / k) threads per block clamped to 1 .. 512.
inline int threads_for(int N, int k, int single) {
    if (N <= single) return 1;
    int b = static_cast<int>(std::sqrt(static_cast<float>(N / k)));
    return b < 1 ? 1 : (b > 512 ? 512 : b);
}

// dbuff_sum: one partial per device thread of 10 blocks (one thread up to N = 100), each
// adding its grid-stride share in index order, then the partials folded in order.
template <class T>
T model_sum(const std::vector<T>& v) {
    const int N = static_cast<int>(v.size());
    const int P = N <= 100 ? 1 : 10 * threads_for(N, 10, 100);
    T total = 0;
    for (int t = 0; t < P; ++t) {
        T part = 0;
        for (int i = t; i < N; i += P) part = part + v[i];
        total = total + part;
    }
    return total;
}

}  // namespace qtest
