// SPDX-License-Identifier: Apache-2.0
// The complex class shared by cucomp128 (R = double) and cucomp64 (R = float), and its free
// and elementary functions. Include quvcuda/quvcu_comp128.hpp or quvcu_comp64.hpp instead.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/rmath.hpp>
#include <quvcuda/quvcumath.hpp>

#include <math.h>

namespace quvcuda::cmp {

namespace detail = quvcuda::detail;

// A complex number of two R: public r (real part) and i (imaginary part), nothing else.
template <class R>
class basic_complex {
public:
    R r;
    R i;

    // The constructors (and make, dtocomp, dtocomp64) are constexpr, so that __constant__ and
    // __device__ variables and tables of complex numbers are constant-initialised.
    QUVCU_HOSTDEV constexpr basic_complex() : r(0), i(0) {}
    // The copy operations and the destructor are declared, and defaulted: they copy both
    // parts and do nothing else, and the type stays trivially copyable.
    basic_complex(basic_complex const& b) = default;
    QUVCU_HOSTDEV constexpr basic_complex(R const& x) : r(x), i(0) {}
    ~basic_complex() = default;

    basic_complex& operator=(basic_complex const& b) = default;
    QUVCU_HOSTDEV basic_complex& operator=(R& x) { return set(x, 0); }
    QUVCU_HOSTDEV basic_complex& operator=(R const& x) { return set(x, 0); }

    // Index 0 is the real part, every other index the imaginary part.
    QUVCU_HOSTDEV R& operator[](int& k) { return k == 0 ? r : i; }
    QUVCU_HOSTDEV R const& operator[](int const& k) const { return k == 0 ? r : i; }

    QUVCU_HOSTDEV basic_complex operator+(basic_complex const& b) const { return make(r + b.r, i + b.i); }
    QUVCU_HOSTDEV basic_complex operator-(basic_complex const& b) const { return make(r - b.r, i - b.i); }
    QUVCU_HOSTDEV basic_complex operator*(basic_complex const& b) const { return make(r * b.r - i * b.i, i * b.r + b.i * r); }
    // No scaling: a zero (or NaN, or underflowed) squared magnitude of b gives +infinity in
    // both parts, whatever this is.
    QUVCU_HOSTDEV basic_complex operator/(basic_complex const& b) const {
        R d = b.r * b.r + b.i * b.i;
        if (d > 0) return make((b.r * r + b.i * i) / d, (i * b.r - b.i * r) / d);
        return make(detail::rinf(R()), detail::rinf(R()));
    }
    QUVCU_HOSTDEV basic_complex operator+(R const& s) const { return make(r + s, i); }
    QUVCU_HOSTDEV basic_complex operator-(R const& s) const { return make(r - s, i); }
    QUVCU_HOSTDEV basic_complex operator*(R const& s) const { return make(r * s, i * s); }
    // A zero s (either sign) gives +infinity in both parts.
    QUVCU_HOSTDEV basic_complex operator/(R const& s) const {
        if (s == 0) return make(detail::rinf(R()), detail::rinf(R()));
        return make(r / s, i / s);
    }

    // Exact comparisons; the order is lexicographic, real part first. Nothing with a NaN part
    // is equal, and a NaN real part makes every ordering false; a NaN imaginary part does so
    // only when the real parts are equal, since they decide first: (1, NaN) < (2, 0) holds.
    QUVCU_HOSTDEV bool operator==(basic_complex const& b) const { return r == b.r && i == b.i; }
    QUVCU_HOSTDEV bool operator!=(basic_complex const& b) const { return !(*this == b); }
    QUVCU_HOSTDEV bool operator>(basic_complex const& b) const { return r > b.r || (r == b.r && i > b.i); }
    QUVCU_HOSTDEV bool operator<(basic_complex const& b) const { return r < b.r || (r == b.r && i < b.i); }
    QUVCU_HOSTDEV bool operator>=(basic_complex const& b) const { return *this == b || *this > b; }
    QUVCU_HOSTDEV bool operator<=(basic_complex const& b) const { return *this == b || *this < b; }

    QUVCU_HOSTDEV bool isnan() const { return r != r || i != i; }
    QUVCU_HOSTDEV bool isinf() const {
        const R f = detail::rinf(R());
        return r == f || r == -f || i == f || i == -f;
    }
    QUVCU_HOSTDEV bool isreal() const { return i == 0; }
    QUVCU_HOSTDEV bool isimag() const { return r == 0; }
    QUVCU_HOSTDEV bool iszero() const { return r == 0 && i == 0; }

    // sqrt(r r + i i), without scaling.
    QUVCU_HOSTDEV R mag() const { return detail::rsqrt(r * r + i * i); }
    // Angle from the positive real axis: the scalar arg of the parts widened to double (0 for
    // a zero or NaN magnitude), rounded to R. It lies in [0, 2 pi] with the library's 2 pi,
    // one unit above the double nearest to 2 pi, which a tiny negative angle reaches.
    QUVCU_HOSTDEV R arg() const { return static_cast<R>(quvcuda::arg(static_cast<double>(i), static_cast<double>(r))); }
    QUVCU_HOSTDEV basic_complex conj() const { return make(r, -i); }

    QUVCU_HOSTDEV static constexpr basic_complex make(R re, R im) {
        basic_complex c;
        c.r = re;
        c.i = im;
        return c;
    }

private:
    QUVCU_HOSTDEV basic_complex& set(R re, R im) {
        r = re;
        i = im;
        return *this;
    }
};

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> operator-(basic_complex<R> const& a) {
    return basic_complex<R>::make(-a.r, -a.i);
}
template <class R>
QUVCU_HOSTDEV inline R arg(basic_complex<R> z) {
    return z.arg();
}
template <class R>
QUVCU_HOSTDEV inline R abs(basic_complex<R> z) {
    return z.mag();
}
template <class R>
QUVCU_HOSTDEV inline basic_complex<R> conj(basic_complex<R> z) {
    return z.conj();
}
template <class R>
QUVCU_HOSTDEV inline R real(basic_complex<R> z) {
    return z.r;
}
template <class R>
QUVCU_HOSTDEV inline R imag(basic_complex<R> z) {
    return z.i;
}

// ---- Elementary functions, from the real exponential, sine, cosine, logarithm and square
// root of the part's precision and the class's own arithmetic (full complex divisions). ----

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> exp(basic_complex<R> z) {
    R e = detail::rexp(z.r);
    return basic_complex<R>::make(e * detail::rcos(z.i), e * detail::rsin(z.i));
}

// Imaginary part in [0, 2 pi], as arg: the branch cut lies along the positive real axis.
template <class R>
QUVCU_HOSTDEV inline basic_complex<R> log(basic_complex<R> z) {
    R m = detail::rsqrt(z.r * z.r + z.i * z.i);
    return basic_complex<R>::make(detail::rlog(m), z.arg());
}

// exp(w log z); 0 + 0i when |z| is zero or NaN, for every w (w = 0 included).
template <class R>
QUVCU_HOSTDEV inline basic_complex<R> pow(basic_complex<R> z, basic_complex<R> w) {
    if (z.mag() > 0) return exp(w * log(z));
    return basic_complex<R>();
}
// One plain overload per precision beside the template, so that a real base or exponent
// converts as for any function of cucomp128 or cucomp64: pow(z, 2.0), pow(2.0f, w).
QUVCU_HOSTDEV inline basic_complex<double> pow(basic_complex<double> z, basic_complex<double> w) {
    return pow<double>(z, w);
}
QUVCU_HOSTDEV inline basic_complex<float> pow(basic_complex<float> z, basic_complex<float> w) {
    return pow<float>(z, w);
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> sin(basic_complex<R> z) {
    basic_complex<R> I = basic_complex<R>::make(0, 1), mI = -I, two_i = basic_complex<R>::make(0, 2);
    basic_complex<R> a = exp(I * z), b = exp(mI * z);
    return (a - b) / two_i;
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> cos(basic_complex<R> z) {
    basic_complex<R> I = basic_complex<R>::make(0, 1), mI = -I, two = basic_complex<R>::make(2, 0);
    basic_complex<R> a = exp(I * z), b = exp(mI * z);
    return (a + b) / two;
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> tan(basic_complex<R> z) {
    basic_complex<R> c = cos(z);
    basic_complex<R> s = sin(z);
    return s / c;
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> cosh(basic_complex<R> z) {
    basic_complex<R> two = basic_complex<R>::make(2, 0);
    basic_complex<R> a = exp(z), b = exp(-z);
    return (a + b) / two;
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> sinh(basic_complex<R> z) {
    basic_complex<R> two = basic_complex<R>::make(2, 0);
    basic_complex<R> a = exp(z), b = exp(-z);
    return (a - b) / two;
}

template <class R>
QUVCU_HOSTDEV inline basic_complex<R> tanh(basic_complex<R> z) {
    basic_complex<R> c = cosh(z);
    basic_complex<R> s = sinh(z);
    return s / c;
}

}  // namespace quvcuda::cmp
