// SPDX-License-Identifier: Apache-2.0
// The normalisation rule shared by every vector family: each of the N components divided by
// the norm n when n is greater than 0; the zero vector for a zero or NaN norm.
#pragma once

#include <quvcuda/common.hpp>

namespace quvcuda::detail {

template <int N, class V, class R>
QUVCU_HOSTDEV inline V normalized(V a, R n) {
    if (!(n > 0)) return V();
    for (int k = 0; k < N; ++k) a[k] = a[k] / n;
    return a;
}

}  // namespace quvcuda::detail
