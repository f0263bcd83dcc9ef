// SPDX-License-Identifier: Apache-2.0
// The real functions of each precision, overloaded for double and float, for the value
// types' templates: the C library on the host, the CUDA maths library on the device.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>

namespace quvcuda::detail {

QUVCU_HOSTDEV inline double rsqrt(double x) { return ::sqrt(x); }
QUVCU_HOSTDEV inline float rsqrt(float x) { return ::sqrtf(x); }
QUVCU_HOSTDEV inline double rexp(double x) { return ::exp(x); }
QUVCU_HOSTDEV inline float rexp(float x) { return ::expf(x); }
QUVCU_HOSTDEV inline double rlog(double x) { return ::log(x); }
QUVCU_HOSTDEV inline float rlog(float x) { return ::logf(x); }
QUVCU_HOSTDEV inline double rsin(double x) { return ::sin(x); }
QUVCU_HOSTDEV inline float rsin(float x) { return ::sinf(x); }
QUVCU_HOSTDEV inline double rcos(double x) { return ::cos(x); }
QUVCU_HOSTDEV inline float rcos(float x) { return ::cosf(x); }
// Positive infinity of the argument's type (the argument only selects the type).
QUVCU_HOSTDEV inline double rinf(double) { return quvcuda::inf; }
QUVCU_HOSTDEV inline float rinf(float) { return quvcuda::finf; }

}  // namespace quvcuda::detail
