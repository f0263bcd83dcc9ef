// SPDX-License-Identifier: Apache-2.0
// cucomp128: double-precision complex number of quvcuda::cmp, for host and device code.
#pragma once

#include <quvcuda/detail/complex_impl.hpp>

#include <type_traits>

namespace quvcuda::cmp {

using cucomp128 = basic_complex<double>;
static_assert(sizeof(cucomp128) == 16 && alignof(cucomp128) == alignof(double), "cucomp128 is two doubles");
static_assert(std::is_standard_layout<cucomp128>::value && std::is_trivially_copyable<cucomp128>::value,
              "cucomp128 is standard layout and trivially copyable");

// The complex number a + b i.
QUVCU_HOSTDEV constexpr cucomp128 dtocomp(double a, double b) { return cucomp128::make(a, b); }

// Self-test: prints the sizes and a few operations on 1 + i and 1 - i.
void test_cucomp128_1();

}  // namespace quvcuda::cmp
