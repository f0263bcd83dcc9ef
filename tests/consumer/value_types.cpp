// SPDX-License-Identifier: Apache-2.0
// A user's code outside namespace quvcuda, with no using-directive: every operator of every
// value type is written unqualified (argument-dependent lookup must find the free ones),
// every free function qualified, and a few free functions unqualified to show that lookup
// reaches them too. Each result is checked against a value worked out by hand.
#include <quvcuda/quvcuda.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace user_code {

// Both counters are plain globals, changed by check() and read by main() once the groups have run.
// They are not synchronised, so checks must stay on one thread.
int passed = 0, failed = 0;

// A failure is printed and counted but does not stop the run, so one run lists every failed check.
// A passing check prints nothing.
void check(bool ok, char const* what, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED line %d: %s\n", line, what);
    }
}
// A macro, so that the condition's source text and the caller's line reach check(). Commas in a
// condition must sit inside parentheses, as the brace lists do inside storage_is(...), or the
// preprocessor splits the argument. In the templates below, the float and double instantiations
// report the same line.
#define CHECK(cond) check((cond), #cond, __LINE__)

// Comparison is exact, without a tolerance. Float components widen to double without loss, so
// expected values should be exact in binary, such as 1.5 or 0.125. A value like 0.1 would differ
// between the float and double forms.
template <class V>
bool same2(V v, double a, double b) {
    return v.x == a && v.y == b;
}
template <class V>
bool same3(V v, double a, double b, double c) {
    return v.x == a && v.y == b && v.z == c;
}
template <class V>
bool same4(V v, double a, double b, double c, double d) {
    return v.x == a && v.y == b && v.z == c && v.w == d;
}
// Compares elements in the order they lie in m.m, which is column by column: rows (1 2 / 3 4) are
// listed as {1, 3, 2, 4}. A list shorter than the storage checks only its leading elements, and a
// longer one would read past the end. Because -0.0 equals 0.0, the sign of a zero in a list is not
// tested.
template <class M>
bool storage_is(M const& m, std::initializer_list<double> want) {
    int k = 0;
    for (double w : want)
        if (m.m[k++] != w) return false;
    return true;
}

// The public names are the templates themselves, the documented names their aliases.
static_assert(std::is_same<quvcuda::cuvect3, quvcuda::vect3<double>>::value, "cuvect3");
static_assert(std::is_same<quvcuda::cuvect3f, quvcuda::vect3<float>>::value, "cuvect3f");
static_assert(std::is_same<quvcuda::cumat3, quvcuda::mat3<double>>::value, "cumat3");
static_assert(std::is_same<quvcuda::cumat3f, quvcuda::mat3<float>>::value, "cumat3f");
static_assert(std::is_same<quvcuda::cumat4, quvcuda::mat4<double>>::value, "cumat4");
static_assert(std::is_same<quvcuda::cumat4f, quvcuda::mat4<float>>::value, "cumat4f");
static_assert(std::is_same<quvcuda::cmp::cucomp128, quvcuda::cmp::basic_complex<double>>::value, "cucomp128");
static_assert(std::is_same<quvcuda::cmp::cucomp64, quvcuda::cmp::basic_complex<float>>::value, "cucomp64");

// Runs the double types first, then repeats the work in float and adds the compound assignments
// and const accessors. The matrix classes store by column while the raw mat2_ arrays are read by
// row, so the same matrix has its elements in a different order in each half.
void two_d() {
    using quvcuda::cumat2;
    using quvcuda::cumat2f;
    using quvcuda::cuvect2;
    using quvcuda::cuvect2f;

    cuvect2 a(1, 2), b(3, 5);
    CHECK(same2(a + b, 4, 7));
    CHECK(same2(a - b, -2, -3));
    CHECK(same2(a * 2.0, 2, 4));
    CHECK(same2(b / 2.0, 1.5, 2.5));
    CHECK(same2(-a, -1, -2));
    // Index 7 is out of range for two components; the expected result is the first component, 1.
    CHECK(a[1] == 2 && a[7] == 1);
    // By hand: 1*3 + 2*5 = 13 and 1*5 - 2*3 = -1.
    CHECK(quvcuda::cuvect2_dot(a, b) == 13 && quvcuda::cuvect2_cross(a, b) == -1);
    CHECK(quvcuda::cuvect2_norm(cuvect2(3, 4)) == 5);
    CHECK(same2(quvcuda::cuvect2_normalize(cuvect2(0, 4)), 0, 1));
    // The projection is (b.v / v.v) v: 6/4 of (2, 0) is (3, 0).
    CHECK(same2(quvcuda::cuvect2_proj(b, cuvect2(2, 0)), 3, 0));

    cumat2 m;  // rows (1 2 / 3 4)
    m(0, 0) = 1;
    m(0, 1) = 2;
    m(1, 0) = 3;
    m.at(1, 1) = 4;
    // Index 2 is the top of the second column, hence 2 and not 3. Index 9 is out of range and is
    // expected to give element 0.
    CHECK(m[2] == 2 && m[9] == 1);
    CHECK(storage_is(m + m, {2, 6, 4, 8}) && storage_is(m - m, {0, 0, 0, 0}));
    CHECK(storage_is(m * 2.0, {2, 6, 4, 8}) && storage_is(m / 2.0, {0.5, 1.5, 1, 2}));
    CHECK(storage_is(-m, {-1, -3, -2, -4}));
    CHECK(same2(m * a, 5, 11));
    CHECK(storage_is(m * m, {7, 15, 10, 22}));
    CHECK(m.det() == -2 && storage_is(m.transpose(), {1, 2, 3, 4}));
    CHECK(storage_is(m.inverse(), {-2, 1.5, 1, -0.5}));
    // r holds the rows (1 2 / 3 4) directly. s and t start uninitialised and must be written by a
    // routine before they are read.
    double r[4] = {1, 2, 3, 4}, s[4], t[4];
    quvcuda::mat2_copy(s, r);
    quvcuda::mat2_transpose(s);
    CHECK(s[1] == 3 && s[2] == 2);
    quvcuda::mat2_mult(r, r, t);  // read row by row: (1 2 / 3 4)^2
    CHECK(t[0] == 7 && t[1] == 10 && t[2] == 15 && t[3] == 22);
    CHECK(same2(quvcuda::mat2_mult(r, a), 5, 11));
    // Inverts r in place, so the products that need the original r have to come before it.
    quvcuda::mat2_inverse(r);
    CHECK(r[0] == -2 && r[3] == -0.5);
    quvcuda::mat2_rot_from_angle(0.0, t);
    CHECK(t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1);

    cuvect2f af(1, 2), bf(3, 5);
    CHECK(same2(af + bf, 4, 7) && same2(af - bf, -2, -3) && same2(af * 2.0f, 2, 4) && same2(bf / 2.0f, 1.5, 2.5));
    CHECK(same2(-af, -1, -2) && af[1] == 2);
    cuvect2f cf = af;
    // Traced: (1, 2) + (3, 5) = (4, 7), minus (1, 2) = (3, 5), times 2 = (6, 10), divided by 4 =
    // (1.5, 2.5).
    cf += bf;
    cf -= af;
    cf *= 2.0f;
    cf /= 4.0f;
    CHECK(same2(cf, 1.5, 2.5));
    CHECK(quvcuda::cuvect2f_dot(af, bf) == 13 && quvcuda::cuvect2f_cross(af, bf) == -1);
    CHECK(quvcuda::cuvect2f_norm(cuvect2f(3, 4)) == 5 && same2(quvcuda::cuvect2f_normalize(cuvect2f(0, 4)), 0, 1));
    CHECK(same2(quvcuda::cuvect2f_proj(bf, cuvect2f(2, 0)), 3, 0));
    // The four-scalar constructor takes its values row by row, yet data()[1] is 3, the element
    // below the first, because storage runs down the columns.
    cumat2f mf(1, 2, 3, 4);
    cumat2f const cmf = mf;
    CHECK(cmf[2] == 2 && cmf(1, 0) == 3 && cmf.at(1, 1) == 4 && cmf.data()[1] == 3);
    CHECK(storage_is(mf + mf, {2, 6, 4, 8}) && storage_is(mf - mf, {0, 0, 0, 0}));
    CHECK(storage_is(mf * 2.0f, {2, 6, 4, 8}) && storage_is(mf / 2.0f, {0.5, 1.5, 1, 2}));
    CHECK(storage_is(-mf, {-1, -3, -2, -4}) && same2(mf * af, 5, 11) && storage_is(mf * mf, {7, 15, 10, 22}));
    CHECK(mf.det() == -2 && storage_is(mf.transpose(), {1, 2, 3, 4}) && storage_is(mf.inverse(), {-2, 1.5, 1, -0.5}));
    cumat2f nf = mf;
    // The first four steps cancel out and leave mf, so after the last one nf must be mf squared.
    nf += mf;
    nf -= mf;
    nf *= 2.0f;
    nf /= 2.0f;
    nf *= mf;
    CHECK(storage_is(nf, {7, 15, 10, 22}));
    CHECK(storage_is(quvcuda::cumat2f_rot_from_angle(0.0f), {1, 0, -0.0, 1}));
    float rf[4] = {1, 2, 3, 4}, sf[4], tf[4];
    quvcuda::mat2f_copy(sf, rf);
    quvcuda::mat2f_mult(sf, rf, tf);
    CHECK(tf[0] == 7 && tf[3] == 22 && same2(quvcuda::mat2f_mult(rf, af), 5, 11));
    quvcuda::mat2f_inverse(rf);
    quvcuda::mat2f_rot_from_angle(0.0f, tf);
    CHECK(rf[0] == -2 && tf[0] == 1 && tf[2] == 0);
}

// The cross and dot functions come in as pointers because their names differ between the double
// and float types. The other routines used here, the mat3f_ ones included, have one name for both.
template <class V, class M, class R>
void three_d_common(V (*cross)(V const&, V const&), R (*dot)(V const&, V const&)) {
    V a(1, 2, 3), b(4, 5, 6);
    CHECK(same3(a + b, 5, 7, 9) && same3(a - b, -3, -3, -3) && same3(a * R(2), 2, 4, 6) && same3(b / R(2), 2, 2.5, 3));
    V c = a;
    c += b;
    c -= a;
    c *= R(2);
    c /= R(4);
    // A negative index is out of range too, and is expected to give the first component.
    CHECK(same3(c, 2, 2.5, 3) && a[2] == 3 && a[-1] == 1);
    CHECK(same3(cross(a, b), -3, 6, -3) && dot(a, b) == 32);

    // Powers of two on the diagonal keep the determinant 64 and the inverse (0.5, 0.25, 0.125)
    // exact in float as well as double. A diagonal matrix also reads the same by row and by
    // column.
    M m(2, 0, 0, 0, 4, 0, 0, 0, 8);  // diag(2, 4, 8)
    M const cm = m;
    CHECK(cm[4] == 4 && cm(2, 2) == 8 && cm.at(0, 0) == 2 && cm.data()[8] == 8);
    CHECK(storage_is(m + m, {4, 0, 0, 0, 8, 0, 0, 0, 16}) && storage_is(m - m, {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    CHECK(storage_is(m * R(0.5), {1, 0, 0, 0, 2, 0, 0, 0, 4}) && storage_is(m / R(2), {1, 0, 0, 0, 2, 0, 0, 0, 4}));
    CHECK(storage_is(-m, {-2, -0.0, -0.0, -0.0, -4, -0.0, -0.0, -0.0, -8}));
    CHECK(same3(m * a, 2, 8, 24) && storage_is(m * m, {4, 0, 0, 0, 16, 0, 0, 0, 64}));
    CHECK(m.det() == 64 && storage_is(m.transpose(), {2, 0, 0, 0, 4, 0, 0, 0, 8}));
    CHECK(storage_is(m.inverse(), {0.5, -0.0, 0, -0.0, 0.25, -0.0, 0, -0.0, 0.125}));
    M n = m;
    n += m;
    n -= m;
    n *= R(2);
    n /= R(2);
    n *= m;
    CHECK(storage_is(n, {4, 0, 0, 0, 16, 0, 0, 0, 64}));

    // The Hodge dual, the rotation and the raw routines, qualified.
    M h = quvcuda::hodge_dual(V(1, 2, 3));
    // Read by column, this is the antisymmetric matrix with rows (0 3 -2 / -3 0 1 / 2 -1 0).
    // Taking the dual of that matrix must return the vector it was built from.
    CHECK(storage_is(h, {0, -3, 2, 3, 0, -1, -2, 1, 0}) && same3(quvcuda::hodge_dual(h), 1, 2, 3));
    CHECK(storage_is(quvcuda::rotmat_from_axisangle(V(0, 0, 2), R(0)), {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    R raw[9], out[9];
    // raw is a separate copy because the transpose and inverse work in place, while m is still
    // needed below. The determinant is taken before the inversion, after which it would be 1/64.
    quvcuda::mat3f_copy(raw, m.data());
    quvcuda::mat3f_transpose(raw);
    CHECK(quvcuda::mat3f_det(raw) == 64);
    quvcuda::mat3f_inverse(raw);
    CHECK(raw[0] == R(0.5) && raw[8] == R(0.125));
    CHECK(same3(quvcuda::mat3f_mult(m.data(), a), 2, 8, 24));
    quvcuda::mat3f_mult(m.data(), m.data(), out);
    CHECK(out[0] == 4 && out[8] == 64);
    quvcuda::mat3f_hodgedual(V(1, 2, 3), out);
    V back;
    // Same name with the arguments the other way round: matrix in, vector out.
    quvcuda::mat3f_hodgedual(out, back);
    CHECK(out[1] == -3 && same3(back, 1, 2, 3));
    quvcuda::mat3f_rot_from_axisangle(V(1, 0, 0), R(0), out);
    CHECK(out[0] == 1 && out[4] == 1 && out[8] == 1 && out[3] == 0);

    // Argument-dependent lookup reaches the free functions too.
    CHECK(same3(hodge_dual(h), 1, 2, 3));
    CHECK(storage_is(rotmat_from_axisangle(V(0, 0, 1), R(0)), {1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

void three_d() {
    using quvcuda::cuvect3;
    using quvcuda::cuvect3f;
    three_d_common<cuvect3, quvcuda::cumat3, double>(quvcuda::cuvect3_cross, quvcuda::cuvect3_dot);
    three_d_common<cuvect3f, quvcuda::cumat3f, float>(quvcuda::cuvect3f_cross, quvcuda::cuvect3f_dot);
    CHECK(quvcuda::cuvect3_norm(cuvect3(0, 3, 4)) == 5 && quvcuda::cuvect3f_norm(cuvect3f(0, 3, 4)) == 5);
    CHECK(same3(quvcuda::cuvect3_normalize(cuvect3(0, 0, 2)), 0, 0, 1));
    CHECK(same3(quvcuda::cuvect3f_normalize(cuvect3f(0, 0, 2)), 0, 0, 1));
    // 10/25 of (0, 5, 0) is (0, 2, 0).
    CHECK(same3(quvcuda::cuvect3_proj(cuvect3(1, 2, 3), cuvect3(0, 5, 0)), 0, 2, 0));
    CHECK(same3(quvcuda::cuvect3f_proj(cuvect3f(1, 2, 3), cuvect3f(0, 5, 0)), 0, 2, 0));
    CHECK(storage_is(quvcuda::cumat3_eye(), {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    CHECK(storage_is(quvcuda::cumat3f_eye(), {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    CHECK(storage_is(quvcuda::cumat3_zeros(), {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    CHECK(storage_is(quvcuda::cumat3f_zeros(), {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    float nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The array constructor takes elements in storage order, so (1, 2) is nine[1 + 3*2] = nine[7]
    // = 8. Row order would give 6, so this check pins the layout.
    CHECK(quvcuda::cumat3f(nine)(1, 2) == 8);
}

// As in three_d_common, functions whose names differ by type are passed as pointers; these take
// their vectors by value, and the pointer types must match that.
template <class V, class M, class R>
void four_d_common(R (*dot)(V, V), R (*norm)(V), V (*normalize)(V), V (*proj)(V, V)) {
    V a(1, 2, 3, 4), b(2, 2, 2, 2);
    CHECK(same4(a + b, 3, 4, 5, 6) && same4(a - b, -1, 0, 1, 2) && same4(a * R(2), 2, 4, 6, 8));
    CHECK(same4(a / R(2), 0.5, 1, 1.5, 2) && same4(-a, -1, -2, -3, -4) && a[3] == 4 && a[4] == 1);
    CHECK(dot(a, b) == 20 && norm(b) == 4 && same4(normalize(b), 0.5, 0.5, 0.5, 0.5));
    CHECK(same4(proj(a, V(0, 0, 0, 3)), 0, 0, 0, 4));

    // Only the diagonal is assigned, so the checks rely on the default constructor zeroing the
    // rest. The diagonal lies at storage indices 0, 5, 10 and 15.
    M m;  // diag(1, 2, 4, 8)
    m(0, 0) = 1;
    m(1, 1) = 2;
    m.at(2, 2) = 4;
    m[15] = 8;
    // Row 4 does not exist; the out-of-range access is expected to give element 0, which is 1.
    CHECK(m[5] == 2 && m(3, 3) == 8 && m(4, 0) == 1);
    M s = m + m, d = m - m, t = m * R(2), q = m / R(2);
    CHECK(s[15] == 16 && d[15] == 0 && t[10] == 8 && q[10] == 2);
    CHECK((-m)[5] == -2 && same4(m * a, 1, 4, 12, 32) && (m * m)[15] == 64);
    CHECK(m.det() == 64 && m.transpose()[10] == 4);
    M i = m.inverse(), j = quvcuda::minverse(m), k = minverse(m);  // the last through lookup
    CHECK(i[15] == R(0.125) && j[5] == R(0.5) && k[0] == 1);
    // An all-zero matrix has no inverse; the expected result has 0 in its first element, not an
    // infinity or NaN.
    CHECK(quvcuda::minverse(M())[0] == 0);
}

void four_d() {
    four_d_common<quvcuda::cuvect4, quvcuda::cumat4, double>(quvcuda::cuvect4_dot, quvcuda::cuvect4_norm,
                                                             quvcuda::cuvect4_normalize, quvcuda::cuvect4_proj);
    four_d_common<quvcuda::cuvect4f, quvcuda::cumat4f, float>(quvcuda::cuvect4f_dot, quvcuda::cuvect4f_norm,
                                                              quvcuda::cuvect4f_normalize, quvcuda::cuvect4f_proj);
    // The compound assignments of the four-component vector are exercised here, in float: adding
    // and subtracting b cancels, then 2/4 halves each component.
    quvcuda::cuvect4f c(1, 2, 3, 4), b(2, 2, 2, 2);
    c += b;
    c -= b;
    c *= 2.0f;
    c /= 4.0f;
    quvcuda::cuvect4f const cc = c;
    CHECK(same4(c, 0.5, 1, 1.5, 2) && cc[1] == 1);
}

template <class C, class R>
void complex_common(C (*make)(R, R)) {
    namespace cmp = quvcuda::cmp;
    C a = make(1, 2), b = make(3, -1);
    // By hand: (1+2i)(3-i) = 3 - i + 6i + 2 = 5+5i, and (1+2i)/i = 2-i.
    CHECK((a + b) == make(4, 1) && (a - b) == make(-2, 3) && (a * b) == make(5, 5) && (a / make(0, 1)) == make(2, -1));
    CHECK((a + R(1)) == make(2, 2) && (a - R(1)) == make(0, 2) && (a * R(2)) == make(2, 4) && (a / R(2)) == make(0.5, 1));
    CHECK((a / R(0)).isinf() && (-a) == make(-1, -2));
    // b exceeds a both in real part (3 against 1) and in magnitude (sqrt 10 against sqrt 5), so
    // these checks hold under either ordering.
    CHECK(a != b && b > a && a < b && a <= a && b >= a && !(a > b));
    int k0 = 0, k1 = 1;
    C const ca = a;
    CHECK(a[k0] == 1 && a[k1] == 2 && ca[1] == 2);
    C e;
    e = a;
    CHECK(e == a);
    // e still holds 1+2i here, so assigning a real number must also clear the imaginary part.
    e = R(5);
    CHECK(e == make(5, 0) && C(R(7)) == make(7, 0));
    CHECK(a.conj() == make(1, -2) && make(3, 4).mag() == 5 && a.isreal() == false && C().iszero());

    CHECK(cmp::real(a) == 1 && cmp::imag(a) == 2 && cmp::conj(a) == make(1, -2) && cmp::abs(make(3, 4)) == 5);
    CHECK(cmp::arg(make(1, 0)) == 0 && cmp::exp(C()) == make(1, 0) && cmp::log(make(1, 0)) == make(0, 0));
    // The zero base is an edge case: computing the power as exp(a log 0) would start from an
    // infinite logarithm, but the result must be exactly 0.
    CHECK(cmp::pow(C(), a) == C() && cmp::sin(C()) == C() && cmp::cos(C()) == make(1, 0) && cmp::tan(C()) == C());
    CHECK(cmp::sinh(C()) == C() && cmp::cosh(C()) == make(1, 0) && cmp::tanh(C()) == C());
    // Argument-dependent lookup finds the complex functions, not the real ones of <cmath>.
    CHECK(exp(C()) == make(1, 0) && abs(make(3, 4)) == 5 && conj(a) == make(1, -2));
}

void complex_numbers() {
    complex_common<quvcuda::cmp::cucomp128, double>(quvcuda::cmp::dtocomp);
    complex_common<quvcuda::cmp::cucomp64, float>(quvcuda::cmp::dtocomp64);
}

// Every non-mutating member works on const operands: the results of a const matrix, vector or
// complex number are those of a modifiable copy.
template <class M, class V, class R>
void const_matrix(M const& a, V const& v) {
    // b is the modifiable copy and c the const one, both equal to a. memcmp is stricter than == in
    // telling -0.0 from 0.0, yet it accepts NaNs with identical bits, so inverse() can be compared
    // even for a singular input.
    M b = a;
    M const c = a;
    CHECK(std::memcmp((c + a).m, (b + a).m, sizeof b.m) == 0 && std::memcmp((c - a).m, (b - a).m, sizeof b.m) == 0);
    CHECK(std::memcmp((c * R(2)).m, (b * R(2)).m, sizeof b.m) == 0 && std::memcmp((c / R(2)).m, (b / R(2)).m, sizeof b.m) == 0);
    CHECK(std::memcmp((c * a).m, (b * a).m, sizeof b.m) == 0 && std::memcmp(c.transpose().m, b.transpose().m, sizeof b.m) == 0);
    CHECK(std::memcmp(c.inverse().m, b.inverse().m, sizeof b.m) == 0 && c.det() == b.det() && c[1] == b[1] && c(0, 1) == b.at(0, 1));
    V const w = v;
    V x = v;
    V const cv = c * w;
    V const bv = b * x;
    // Compares whole objects, so any padding bytes in a vector type would take part as well.
    CHECK(std::memcmp(&cv, &bv, sizeof cv) == 0);
    // Mixes const and modifiable operands in one expression. For (1, 2) both sides give (2, 4) -
    // (1.5, 3) = (0.5, 1).
    V const s = (w + x) - (w * R(3)) / R(2);
    V const t = (x + x) - (x * R(3)) / R(2);
    CHECK(std::memcmp(&s, &t, sizeof s) == 0 && w[1] == x[1]);
}
template <class C, class R>
void const_complex(C const& a) {
    C b = a;
    // Uses ==, under which a NaN differs from itself, so the argument must be nonzero for a / a to
    // be comparable.
    CHECK((a + a) == (b + a) && (a - a) == (b - a) && (a * a) == (b * a) && (a / a) == (b / a));
    CHECK((a + R(1)) == (b + R(1)) && (a - R(1)) == (b - R(1)) && (a * R(2)) == (b * R(2)) && (a / R(2)) == (b / R(2)));
}

void const_operands() {
    quvcuda::cumat2 m2;
    quvcuda::cumat2f m2f;
    quvcuda::cumat4 m4;
    quvcuda::cumat4f m4f;
    // The elements are 1, 2, 5, 10, with determinant 1*10 - 2*5 = 0, so the 2x2 case covers a
    // singular matrix.
    for (int k = 0; k < 4; ++k) m2[k] = m2f[k] = float(k * k + 1);
    // k % 5 == 0 picks the diagonal, where (k * 7) % 5 is 0, so each diagonal element becomes 3.
    // The others cycle through 2, 4, 1, 3.
    for (int k = 0; k < 16; ++k) m4[k] = m4f[k] = float((k * 7) % 5 + (k % 5 == 0 ? 3 : 0));
    const_matrix<quvcuda::cumat2, quvcuda::cuvect2, double>(m2, quvcuda::cuvect2(1, 2));
    const_matrix<quvcuda::cumat2f, quvcuda::cuvect2f, float>(m2f, quvcuda::cuvect2f(1, 2));
    // The matrix is symmetric, so the constructor's argument order does not matter, and its
    // determinant is 18, so it has an inverse.
    const_matrix<quvcuda::cumat3, quvcuda::cuvect3, double>(quvcuda::cumat3(2, 1, 0, 1, 3, 1, 0, 1, 4), quvcuda::cuvect3(1, 2, 3));
    const_matrix<quvcuda::cumat3f, quvcuda::cuvect3f, float>(quvcuda::cumat3f(2, 1, 0, 1, 3, 1, 0, 1, 4), quvcuda::cuvect3f(1, 2, 3));
    const_matrix<quvcuda::cumat4, quvcuda::cuvect4, double>(m4, quvcuda::cuvect4(1, 2, 3, 4));
    const_matrix<quvcuda::cumat4f, quvcuda::cuvect4f, float>(m4f, quvcuda::cuvect4f(1, 2, 3, 4));
    const_complex<quvcuda::cmp::cucomp128, double>(quvcuda::cmp::dtocomp(1, 2));
    const_complex<quvcuda::cmp::cucomp64, float>(quvcuda::cmp::dtocomp64(1, 2));
}

}  // namespace user_code

// The groups share nothing but the counters, so their order is free. A single failed check makes
// the exit status 1, which is how a test runner sees it.
int main() {
    user_code::two_d();
    user_code::three_d();
    user_code::four_d();
    user_code::complex_numbers();
    user_code::const_operands();
    std::printf("value types from a user's namespace: %d passed, %d failed\n", user_code::passed, user_code::failed);
    return user_code::failed == 0 ? 0 : 1;
}
