// SPDX-License-Identifier: Apache-2.0
// cucomp64: single-precision complex number of quvcuda::cmp, for host and device code.
// Everything is computed in float, except the argument (and so the imaginary part of log),
// which is formed in double from the widened parts and then rounded to float.
#pragma once

#include <quvcuda/detail/complex_impl.hpp>

#include <type_traits>

namespace quvcuda::cmp {

using cucomp64 = basic_complex<float>;
static_assert(sizeof(cucomp64) == 8 && alignof(cucomp64) == alignof(float), "cucomp64 is two floats");
static_assert(std::is_standard_layout<cucomp64>::value && std::is_trivially_copyable<cucomp64>::value,
              "cucomp64 is standard layout and trivially copyable");

// The complex number a + b i.
QUVCU_HOSTDEV constexpr cucomp64 dtocomp64(float a, float b) { return cucomp64::make(a, b); }

// Self-test: the same report as test_cucomp128_1, in single precision.
void test_cucomp64_1();

}  // namespace quvcuda::cmp
