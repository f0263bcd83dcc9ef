// SPDX-License-Identifier: Apache-2.0
// Scalar helpers: absolute value, folded modulo, floor quotient, NaN-aware min/max,
// polar angle, azimuth and elevation. Callable on host and device.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>

namespace quvcuda {

QUVCU_HOSTDEV inline double dabs(const double& x) { return x < 0 ? -x : x; }
QUVCU_HOSTDEV inline float fabs(const float& x) { return x < 0 ? -x : x; }

// Folded remainder: fmod(x, n), with |n| added to a negative remainder, so the result lies
// in [0, |n|) (a negative multiple of n gives -0; a remainder tiny against n can round up
// to |n| in the addition). n = 0 gives NaN.
QUVCU_HOSTDEV inline double mod(const double& x, const double& n) {
    double r = ::fmod(x, n);
    return r < 0 ? r + dabs(n) : r;
}
QUVCU_HOSTDEV inline float mod(const float& x, const float& n) {
    float r = ::fmodf(x, n);
    return r < 0 ? r + quvcuda::fabs(n) : r;
}

namespace detail {
// Integer folded remainder in [0, |n|); n = 0 gives 0. Never traps: n = -1 (where the
// most negative x would overflow the hardware division) is answered directly, and
// r - n for a negative n cannot overflow because |r| < |n|.
template <class I>
QUVCU_HOSTDEV inline I imod(I x, I n) {
    if (n == 0 || n == -1 || n == 1) return 0;
    I r = x % n;
    if (r < 0) return n < 0 ? r - n : r + n;
    return r;
}

// Integer quotient rounded toward minus infinity; y = 0 gives 0. The most negative x
// divided by -1 wraps to itself instead of trapping.
template <class I, class U>
QUVCU_HOSTDEV inline I ifloordiv(I x, I y) {
    if (y == 0) return 0;
    if (y == -1) return static_cast<I>(U(0) - static_cast<U>(x));
    I q = x / y;
    I r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) --q;
    return q;
}
}  // namespace detail

QUVCU_HOSTDEV inline int mod(const int& x, const int& n) { return detail::imod<int>(x, n); }
QUVCU_HOSTDEV inline long mod(const long& x, const long& n) { return detail::imod<long>(x, n); }

QUVCU_HOSTDEV inline int truediv(const int& x, const int& y) { return detail::ifloordiv<int, unsigned>(x, y); }
QUVCU_HOSTDEV inline long truediv(const long& x, const long& y) {
    return detail::ifloordiv<long, unsigned long>(x, y);
}

// NaN loses against any number; two NaNs give b; on equal values min returns a, max b.
template <class T>
QUVCU_HOSTDEV inline T min(const T& a, const T& b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? b : a;
}
template <class T>
QUVCU_HOSTDEV inline T max(const T& a, const T& b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? a : b;
}

// The floating-point cases as plain functions too. nvcc declares global ::min and ::max for
// double and float (they follow fmin/fmax: no order of signed zeros); with these overloads an
// unqualified min(x, y) in a .cu file that says `using namespace quvcuda` is ambiguous, a
// compile error, instead of quietly calling the toolkit's function. Qualified calls, calls
// inside namespace quvcuda and calls in plain C++ files (where no ::min exists) reach these.
// Mixed float/double arguments are refused, as the template refuses them.
QUVCU_HOSTDEV inline double min(const double& a, const double& b) { return min<double>(a, b); }
QUVCU_HOSTDEV inline float min(const float& a, const float& b) { return min<float>(a, b); }
QUVCU_HOSTDEV inline double max(const double& a, const double& b) { return max<double>(a, b); }
QUVCU_HOSTDEV inline float max(const float& a, const float& b) { return max<float>(a, b); }
double min(const float&, const double&) = delete;
double min(const double&, const float&) = delete;
double max(const float&, const double&) = delete;
double max(const double&, const float&) = delete;

// Angle of the point (b, a) from the positive b axis toward the positive a axis, folded
// into [0, 2 pi] with the library's 2 pi; 0 for a zero or NaN radius.
QUVCU_HOSTDEV inline double arg(const double& a, const double& b) {
    double r = ::sqrt(a * a + b * b);
    if (!(r > 0)) return 0;
    double t = ::atan2(a, b);
    return t < 0 ? t + detail::two_pi : t;
}

// arg for float inputs: radius and arc tangent in float, the fold in double.
QUVCU_HOSTDEV inline double argf(const float& a, const float& b) {
    float r = ::sqrtf(a * a + b * b);
    if (!(r > 0)) return 0;
    double t = static_cast<double>(::atan2f(a, b));
    return t < 0 ? t + detail::two_pi : t;
}

// Azimuth (from +y toward +x) and elevation of (x, y, z); both 0 for the zero vector or a
// NaN component. A null output pointer is skipped.
QUVCU_HOSTDEV inline void get_azel(const double& x, const double& y, const double& z, double* az, double* el) {
    double s = x * x + y * y;
    double r = ::sqrt(z * z + s);
    double a = 0, e = 0;
    if (r > 0) {
        double h = ::sqrt(s);
        if (h > 0) {
            a = quvcuda::arg(x, y);
            e = ::atan(z / h);
        } else {
            e = z > 0 ? detail::half_pi : -detail::half_pi;
        }
    }
    if (az != nullptr) *az = a;
    if (el != nullptr) *el = e;
}
QUVCU_HOSTDEV inline void get_azel(const double& x, const double& y, const double& z, double& az, double& el) {
    get_azel(x, y, z, &az, &el);
}
QUVCU_HOSTDEV inline void get_azelf(const float& x, const float& y, const float& z, float& az, float& el) {
    float s = x * x + y * y;
    float r = ::sqrtf(z * z + s);
    float a = 0, e = 0;
    if (r > 0) {
        float h = ::sqrtf(s);
        if (h > 0) {
            a = static_cast<float>(quvcuda::argf(x, y));
            e = ::atanf(z / h);
        } else {
            e = z > 0 ? detail::half_pif : -detail::half_pif;
        }
    }
    az = a;
    el = e;
}

// Self-test: prints "pi = 3.1415926535897936".
void test_quvcumath1();

}  // namespace quvcuda
