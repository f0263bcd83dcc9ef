// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcu_comp64.hpp>

#include "complex_selftest.hpp"

namespace quvcuda::cmp {

void test_cucomp64_1() { detail::complex_selftest<cucomp64>(dtocomp64, 8 * sizeof(float)); }

}  // namespace quvcuda::cmp
