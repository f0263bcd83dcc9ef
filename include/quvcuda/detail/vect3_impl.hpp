// SPDX-License-Identifier: Apache-2.0
// The 3D vector and matrix shared by the double (cuvect3, cumat3) and single-precision
// (cuvect3f, cumat3f) families: one body, R the element type. Matrices are stored column by
// column: element (i, j), row i and column j, at storage position i + 3 j. Sums of products
// are formed in the documented order. Include quvcuda/cuvect3.hpp or cuvect3f.hpp instead.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/normalize.hpp>
#include <quvcuda/detail/rmath.hpp>

#include <math.h>

#include <type_traits>

namespace quvcuda {

// The 3-vector of R: public x, y, z and nothing else. cuvect3 and cuvect3f name it.
template <class R>
class vect3 {
public:
    R x, y, z;

    QUVCU_HOSTDEV constexpr vect3() : x(0), y(0), z(0) {}
    QUVCU_HOSTDEV constexpr vect3(R const& a, R const& b, R const& c) : x(a), y(b), z(c) {}
    ~vect3() = default;  // declared, does nothing; the type stays trivially copyable

    // Components 0, 1, 2; any other index selects component 0.
    QUVCU_HOSTDEV R& operator[](int const& k) { return k == 1 ? y : (k == 2 ? z : x); }
    QUVCU_HOSTDEV R const& operator[](int const& k) const { return k == 1 ? y : (k == 2 ? z : x); }

    QUVCU_HOSTDEV vect3 operator+(vect3 const& b) const { return vect3(x + b.x, y + b.y, z + b.z); }
    QUVCU_HOSTDEV vect3 operator-(vect3 const& b) const { return vect3(x - b.x, y - b.y, z - b.z); }
    QUVCU_HOSTDEV vect3 operator*(R const& s) const { return vect3(x * s, y * s, z * s); }
    QUVCU_HOSTDEV vect3 operator/(R const& s) const { return vect3(x / s, y / s, z / s); }
    QUVCU_HOSTDEV vect3& operator+=(vect3 const& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    QUVCU_HOSTDEV vect3& operator-=(vect3 const& b) {
        x -= b.x;
        y -= b.y;
        z -= b.z;
        return *this;
    }
    QUVCU_HOSTDEV vect3& operator*=(R const& s) {
        const R t = s;  // s may be one of the components
        x *= t;
        y *= t;
        z *= t;
        return *this;
    }
    QUVCU_HOSTDEV vect3& operator/=(R const& s) {
        const R t = s;  // s may be one of the components
        x /= t;
        y /= t;
        z /= t;
        return *this;
    }
};

namespace detail {

template <class R>
QUVCU_HOSTDEV inline R dot3(vect3<R> const& a, vect3<R> const& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}
template <class R>
QUVCU_HOSTDEV inline vect3<R> cross3(vect3<R> const& a, vect3<R> const& b) {
    return vect3<R>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
template <class R>
QUVCU_HOSTDEV inline R norm3(vect3<R> const& a) {
    return rsqrt((a.x * a.x + a.y * a.y) + a.z * a.z);
}
// Each component divided by the norm; a zero or NaN norm gives the zero vector.
template <class R>
QUVCU_HOSTDEV inline vect3<R> normalize3(vect3<R> const& a) {
    return normalized<3>(a, norm3(a));
}
template <class R>
QUVCU_HOSTDEV inline vect3<R> proj3(vect3<R> const& a, vect3<R> const& b) {
    vect3<R> u = normalize3(b);
    R d = dot3(a, u);
    return u * d;
}

}  // namespace detail

// The 3x3 matrix of R, nine elements in storage order. cumat3 and cumat3f name it.
template <class R>
class mat3 {
public:
    R m[9];  // storage position i + 3 j holds element (i, j)

    QUVCU_HOSTDEV constexpr mat3() : m{0, 0, 0, 0, 0, 0, 0, 0, 0} {}
    // The nine elements row by row, as written on paper.
    QUVCU_HOSTDEV constexpr mat3(R const& a00, R const& a01, R const& a02, R const& a10, R const& a11, R const& a12,
                                 R const& a20, R const& a21, R const& a22)
        : m{a00, a10, a20, a01, a11, a21, a02, a12, a22} {}
    // Nine values in storage order (single precision only).
    template <class P, class = std::enable_if_t<std::is_same<P, float>::value && std::is_same<R, float>::value>>
    QUVCU_HOSTDEV constexpr explicit mat3(P const* src) : m{src[0], src[1], src[2], src[3], src[4], src[5], src[6], src[7], src[8]} {}
    ~mat3() = default;

    // Storage positions 0 .. 8; any other index selects position 0.
    QUVCU_HOSTDEV R& operator[](int const& k) { return m[static_cast<unsigned>(k) < 9u ? k : 0]; }
    QUVCU_HOSTDEV R const& operator[](int const& k) const { return m[static_cast<unsigned>(k) < 9u ? k : 0]; }
    // Element (i, j); if either index is outside 0 .. 2, element (0, 0).
    QUVCU_HOSTDEV R& operator()(int const& i, int const& j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R const& operator()(int const& i, int const& j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R& at(int const& i, int const& j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R const& at(int const& i, int const& j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R* data() { return m; }
    QUVCU_HOSTDEV R const* data() const { return m; }

    QUVCU_HOSTDEV mat3 operator+(mat3 const& b) const {
        mat3 c;
        for (int k = 0; k < 9; ++k) c.m[k] = m[k] + b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat3 operator-(mat3 const& b) const {
        mat3 c;
        for (int k = 0; k < 9; ++k) c.m[k] = m[k] - b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat3 operator*(R const& s) const {
        mat3 c;
        for (int k = 0; k < 9; ++k) c.m[k] = m[k] * s;
        return c;
    }
    QUVCU_HOSTDEV mat3 operator/(R const& s) const {
        mat3 c;
        for (int k = 0; k < 9; ++k) c.m[k] = m[k] / s;
        return c;
    }
    QUVCU_HOSTDEV vect3<R> operator*(vect3<R> const& v) const {
        return vect3<R>((m[0] * v.x + m[3] * v.y) + m[6] * v.z, (m[1] * v.x + m[4] * v.y) + m[7] * v.z,
                        (m[2] * v.x + m[5] * v.y) + m[8] * v.z);
    }
    // C(i,j) = (A(i,0) B(0,j) + A(i,1) B(1,j)) + A(i,2) B(2,j), written column by column
    // (each column of C from the columns of A) so that compilers can pair the rows.
    QUVCU_HOSTDEV mat3 operator*(mat3 const& b) const {
        mat3 c;
        for (int j = 0; j < 3; ++j) {
            const R b0 = b.m[3 * j], b1 = b.m[1 + 3 * j], b2 = b.m[2 + 3 * j];
            for (int i = 0; i < 3; ++i) c.m[i + 3 * j] = (m[i] * b0 + m[i + 3] * b1) + m[i + 6] * b2;
        }
        return c;
    }
    // Rule of Sarrus accumulated from 0 in the documented order.
    QUVCU_HOSTDEV R det() const {
        R d = 0;
        d = d + m[0] * m[4] * m[8];
        d = d + m[3] * m[7] * m[2];
        d = d + m[6] * m[1] * m[5];
        d = d - m[4] * m[2] * m[6];
        d = d - m[7] * m[5] * m[0];
        d = d - m[8] * m[1] * m[3];
        return d;
    }
    QUVCU_HOSTDEV mat3 transpose() const {
        mat3 c;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) c.m[i + 3 * j] = m[j + 3 * i];
        return c;
    }
    // Adjugate over determinant; a determinant equal to zero gives nine +infinities.
    QUVCU_HOSTDEV mat3 inverse() const {
        mat3 c;
        R d = det();
        if (d == 0) {
            for (int k = 0; k < 9; ++k) c.m[k] = detail::rinf(R());
            return c;
        }
        adjugate_over(m, d, c.m);
        return c;
    }
    QUVCU_HOSTDEV mat3& operator+=(mat3 const& b) {
        for (int k = 0; k < 9; ++k) m[k] += b.m[k];
        return *this;
    }
    QUVCU_HOSTDEV mat3& operator-=(mat3 const& b) {
        for (int k = 0; k < 9; ++k) m[k] -= b.m[k];
        return *this;
    }
    QUVCU_HOSTDEV mat3& operator*=(R const& s) {
        const R t = s;  // s may be one of the elements
        for (int k = 0; k < 9; ++k) m[k] *= t;
        return *this;
    }
    QUVCU_HOSTDEV mat3& operator/=(R const& s) {
        const R t = s;  // s may be one of the elements
        for (int k = 0; k < 9; ++k) m[k] /= t;
        return *this;
    }
    // this = this . b; the whole product is formed before anything is written.
    QUVCU_HOSTDEV mat3& operator*=(mat3 const& b) {
        mat3 c = (*this) * b;
        for (int k = 0; k < 9; ++k) m[k] = c.m[k];
        return *this;
    }

    // The inverse elements of the documented table, column 0 of the result first, from the
    // nine elements a (storage order) and the determinant d, into out (storage order).
    // The numerators first, then the nine independent divisions (done as packed ones).
    QUVCU_HOSTDEV static void adjugate_over(R const* a, R d, R* out) {
        R c[9];
        c[0] = a[4] * a[8] - a[7] * a[5];
        c[1] = -(a[1] * a[8] - a[7] * a[2]);
        c[2] = a[1] * a[5] - a[4] * a[2];
        c[3] = -(a[3] * a[8] - a[6] * a[5]);
        c[4] = a[0] * a[8] - a[6] * a[2];
        c[5] = -(a[0] * a[5] - a[3] * a[2]);
        c[6] = a[3] * a[7] - a[6] * a[4];
        c[7] = -(a[0] * a[7] - a[6] * a[1]);
        c[8] = a[0] * a[4] - a[3] * a[1];
        for (int k = 0; k < 9; ++k) out[k] = c[k] / d;
    }

private:
    QUVCU_HOSTDEV static int pos(int i, int j) {
        return (static_cast<unsigned>(i) < 3u && static_cast<unsigned>(j) < 3u) ? i + 3 * j : 0;
    }
};

namespace detail {

template <class R>
QUVCU_HOSTDEV inline mat3<R> neg3(mat3<R> const& a) {
    mat3<R> c;
    for (int k = 0; k < 9; ++k) c.m[k] = -a.m[k];
    return c;
}
template <class R>
QUVCU_HOSTDEV inline mat3<R> eye3() {
    mat3<R> c;
    c.m[0] = c.m[4] = c.m[8] = 1;
    return c;
}

// ---- Routines on plain arrays of nine R in storage order ----

template <class R>
QUVCU_HOSTDEV inline void raw_transpose3(R* m) {
    R t[9];
    for (int k = 0; k < 9; ++k) t[k] = m[k];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) m[i + 3 * j] = t[j + 3 * i];
}
template <class R>
QUVCU_HOSTDEV inline void raw_copy3(R* dst, R const* src) {
    if (dst == nullptr || src == nullptr) return;
    for (int k = 0; k < 9; ++k) dst[k] = src[k];
}
// Sarrus from 0; the subtracted terms in the raw routine's own order.
template <class R>
QUVCU_HOSTDEV inline R raw_det3(R const* m) {
    R d = 0;
    d = d + m[0] * m[4] * m[8];
    d = d + m[3] * m[7] * m[2];
    d = d + m[6] * m[1] * m[5];
    d = d - m[0] * m[7] * m[5];
    d = d - m[3] * m[1] * m[8];
    d = d - m[4] * m[6] * m[2];
    return d;
}
// In place, no singular test: the cofactor matrix over the determinant, then transposed.
template <class R>
QUVCU_HOSTDEV inline void raw_inverse3(R* m) {
    R d = raw_det3(m);
    R a[9];
    for (int k = 0; k < 9; ++k) a[k] = m[k];
    // The cofactors over d, transposed into the adjugate: the same quotients as the inverse
    // table of the matrix class, written straight to their final positions.
    mat3<R>::adjugate_over(a, d, m);
}
template <class R>
QUVCU_HOSTDEV inline vect3<R> raw_mult3(R const* m, vect3<R> const& v) {
    vect3<R> out;
    for (int i = 0; i < 3; ++i) {
        R s = 0;
        for (int j = 0; j < 3; ++j) s = s + m[i + 3 * j] * v[j];
        out[i] = s;
    }
    return out;
}
// out = a . b, formed in a local array first, so out may alias a or b.
template <class R>
QUVCU_HOSTDEV inline void raw_mult3(R const* a, R const* b, R* out) {
    R t[9];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            R s = 0;
            for (int k = 0; k < 3; ++k) s = s + a[i + 3 * k] * b[k + 3 * j];
            t[i + 3 * j] = s;
        }
    for (int k = 0; k < 9; ++k) out[k] = t[k];
}
// Antisymmetric matrix H of v (H w = w x v), in storage order.
template <class R>
QUVCU_HOSTDEV inline void raw_hodge3(vect3<R> const& v, R* out) {
    out[0] = 0;
    out[1] = -v.z;
    out[2] = v.y;
    out[3] = v.z;
    out[4] = 0;
    out[5] = -v.x;
    out[6] = -v.y;
    out[7] = v.x;
    out[8] = 0;
}
// The reverse dual: the vector of the antisymmetric part of m.
template <class R>
QUVCU_HOSTDEV inline vect3<R> raw_hodge3(R const* m) {
    const R half = R(0.5);
    return vect3<R>((m[7] - m[5]) * half, (m[2] - m[6]) * half, (m[3] - m[1]) * half);
}
// R = I + sin(angle) H + (1 - cos(angle)) H^2 with H the Hodge dual of the unit axis; it turns
// vectors about the axis in the negative sense of the right-hand rule.
template <class R>
QUVCU_HOSTDEV inline void raw_rot3(vect3<R> axis, R angle, R* out) {
    axis = normalize3(axis);
    R h[9], h2[9];
    raw_hodge3(axis, h);
    raw_mult3(h, h, h2);
    R s = rsin(angle), c = rcos(angle);
    for (int k = 0; k < 9; ++k) {
        R id = (k == 0 || k == 4 || k == 8) ? R(1) : R(0);
        out[k] = (s * h[k] + (h2[k] + id)) - c * h2[k];
    }
}
template <class R>
QUVCU_HOSTDEV inline mat3<R> hodge_mat3(vect3<R> const& v) {
    mat3<R> h;
    raw_hodge3(v, h.m);
    return h;
}
template <class R>
QUVCU_HOSTDEV inline mat3<R> rot_mat3(vect3<R> const& axis, R const& angle) {
    mat3<R> r;
    vect3<R> n = normalize3(axis);
    mat3<R> h = hodge_mat3(n);
    r += h * rsin(angle);
    h = h * h;
    r -= h * rcos(angle);
    r += h + eye3<R>();
    return r;
}

template <class T>
struct identity {
    using type = T;
};
template <class T>
using identity_t = typename identity<T>::type;

// The spelling of the types before they became public names.
using quvcuda::mat3;
using quvcuda::vect3;

}  // namespace detail

// ---- The API shared by both precisions (the raw routines carry the mat3f_ prefix for
// both); the family headers add the names of their own precision. ----

// Every element's sign flipped.
template <class R>
QUVCU_HOSTDEV inline mat3<R> operator-(mat3<R> const& a) {
    return detail::neg3(a);
}

// Raw routines on plain arrays of nine elements in storage order (element (i, j) at i + 3 j).
// The arrays a routine only reads are const pointers, so a const matrix's data() fits.
template <class R>
QUVCU_HOSTDEV inline void mat3f_transpose(R* m) {
    detail::raw_transpose3(m);
}
// Does nothing if either pointer is null.
template <class R>
QUVCU_HOSTDEV inline void mat3f_copy(R* dst, R const* src) {
    detail::raw_copy3(dst, src);
}
template <class R>
QUVCU_HOSTDEV inline R mat3f_det(R const* m) {
    return detail::raw_det3<R>(m);
}
// No singular test: a zero determinant gives infinities and NaNs.
template <class R>
QUVCU_HOSTDEV inline void mat3f_inverse(R* m) {
    detail::raw_inverse3(m);
}
template <class R>
QUVCU_HOSTDEV inline vect3<R> mat3f_mult(R const* m, vect3<R> const& v) {
    return detail::raw_mult3<R>(m, v);
}
template <class R>
QUVCU_HOSTDEV inline void mat3f_mult(R const* a, R const* b, R* out) {
    detail::raw_mult3<R>(a, b, out);
}
template <class R>
QUVCU_HOSTDEV inline void mat3f_hodgedual(vect3<R> const& v, R* out) {
    detail::raw_hodge3(v, out);
}
template <class R>
QUVCU_HOSTDEV inline void mat3f_hodgedual(R const* m, vect3<R>& out) {
    out = detail::raw_hodge3<R>(m);
}
template <class R>
QUVCU_HOSTDEV inline void mat3f_rot_from_axisangle(vect3<R> axis, detail::identity_t<R> angle, R* out) {
    detail::raw_rot3(axis, angle, out);
}

template <class R>
QUVCU_HOSTDEV inline mat3<R> hodge_dual(vect3<R> const& v) {
    return detail::hodge_mat3(v);
}
template <class R>
QUVCU_HOSTDEV inline vect3<R> hodge_dual(mat3<R> const& a) {
    return detail::raw_hodge3<R>(a.m);
}
template <class R>
QUVCU_HOSTDEV inline mat3<R> rotmat_from_axisangle(vect3<R> const& axis, detail::identity_t<R> const& angle) {
    return detail::rot_mat3(axis, angle);
}

}  // namespace quvcuda
