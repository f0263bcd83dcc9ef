// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcu_comp128.hpp>

#include "complex_selftest.hpp"

namespace quvcuda::cmp {

void test_cucomp128_1() { detail::complex_selftest<cucomp128>(dtocomp, 8 * sizeof(double)); }

}  // namespace quvcuda::cmp
