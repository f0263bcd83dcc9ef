// SPDX-License-Identifier: Apache-2.0
// CUDA's device functions on the host backend: integer and bit intrinsics, the explicitly
// rounded arithmetic and conversions, reinterpretations, the fast-math intrinsics, the
// loads and stores with cache hints, and the clocks. The memory fences (__threadfence and
// its block and system forms) are in quvcuda/host/device.hpp.
//
// Results:
//  * integer and bit functions, reinterpretations, __saturatef: exactly the device's;
//  * the _rn arithmetic (__fadd_rn .. __fma_rn) and every conversion in every rounding
//    mode: the correctly rounded result, the device's. The device never fuses a _rn
//    operation with its neighbours; neither does host code here, which the library builds
//    (and lets its users build) with -ffp-contract=off;
//  * conversions to an integer out of its range, which CUDA leaves undefined: saturated to
//    the type's range, NaN giving 0 (never undefined behaviour on the host);
//  * __frsqrt_rn: 1/sqrt in double rounded to float, which is the correctly rounded value for
//    every float (checked for all of them), the device's;
//  * the fast-math intrinsics (__expf, __logf, __log2f, __log10f, __exp10f, __sinf, __cosf,
//    __tanf, __sincosf, __powf, __fdividef) and rsqrtf / rsqrt: the accurate value (the C
//    library's functions; rsqrtf is __frsqrt_rn, rsqrt 1/sqrt), where the device's
//    approximations carry their documented error bounds (2 ulp for rsqrtf, more for the
//    intrinsics, growing with |x| for __expf and __powf) and flush subnormal results. Code
//    that compares with a tolerance passes on both; code that expects the host's digits from
//    a GPU does not. __fdividef keeps the device's documented special range: 0 for finite x
//    (NaN for infinite x) when 2^126 < |y| < 2^128.
//
// The C library declares __expf, __logf, __log2f, __log10f, __exp10f, __sinf, __cosf,
// __tanf, __powf and __sincosf itself (as its internal names of expf ...): those are
// defined here with C linkage and the library's own signatures.
#pragma once

#include <quvcuda/host/toolkit_check.hpp>
#include <quvcuda/host/vector_types.hpp>

#include <math.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <limits>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

namespace quvcuda::host::detail {

template <class To, class From>
inline To bits_as(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "reinterpretation between types of different sizes");
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

enum class rounding { nearest, zero, up, down };

// F to the integer type I in the given rounding: out-of-range values saturate, NaN gives 0.
template <class I, rounding R, class F>
inline I to_integer(F x) {
    if (x != x) return 0;
    F r;
    if constexpr (R == rounding::nearest) r = std::nearbyint(x);  // ties to even in the default mode
    else if constexpr (R == rounding::zero) r = std::trunc(x);
    else if constexpr (R == rounding::up) r = std::ceil(x);
    else r = std::floor(x);
    // 2^digits bounds the type: its largest value is 2^digits - 1 and its smallest -2^digits or 0.
    const F top = std::ldexp(F(1), std::numeric_limits<I>::digits);
    if (r >= top) return std::numeric_limits<I>::max();
    if (std::is_signed_v<I> ? r < -top : r <= F(0)) return std::numeric_limits<I>::min();
    return static_cast<I>(r);
}

// The integer x to the floating type F in the given rounding. The conversion rounds to
// nearest; an inexact result is then moved by one step where the mode says so (compared
// exactly: every result is an integer of at most 2^64).
template <class F, rounding R, class I>
inline F to_floating(I x) {
    F r = static_cast<F>(x);
    if constexpr (R != rounding::nearest) {
        const __int128 exact = x, got = static_cast<__int128>(r);
        if (got == exact) return r;
        const bool above = got > exact;
        if ((R == rounding::up && !above) || (R == rounding::down && above) ||
            (R == rounding::zero && (exact > 0) == above))
            r = std::nextafter(r, above ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity());
    }
    return r;
}

// double to float in the given rounding, by the same step from the nearest float.
template <rounding R>
inline float narrow(double x) {
    float r = static_cast<float>(x);
    if constexpr (R != rounding::nearest) {
        const double got = r;
        if (x != x || got == x) return r;
        const bool above = got > x;
        if ((R == rounding::up && !above) || (R == rounding::down && above) || (R == rounding::zero && (x > 0) == above))
            r = std::nextafter(r, above ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
    }
    return r;
}

// The types CUDA's loads and stores with cache hints take.
template <class T>
struct cache_operand : std::false_type {};
#define QUVCU_CACHE_OPERAND(T) \
    template <>                \
    struct cache_operand<T> : std::true_type {};
QUVCU_CACHE_OPERAND(char)
QUVCU_CACHE_OPERAND(signed char)
QUVCU_CACHE_OPERAND(unsigned char)
QUVCU_CACHE_OPERAND(short)
QUVCU_CACHE_OPERAND(unsigned short)
QUVCU_CACHE_OPERAND(int)
QUVCU_CACHE_OPERAND(unsigned int)
QUVCU_CACHE_OPERAND(long)
QUVCU_CACHE_OPERAND(unsigned long)
QUVCU_CACHE_OPERAND(long long)
QUVCU_CACHE_OPERAND(unsigned long long)
QUVCU_CACHE_OPERAND(float)
QUVCU_CACHE_OPERAND(double)
QUVCU_CACHE_OPERAND(char2)
QUVCU_CACHE_OPERAND(char4)
QUVCU_CACHE_OPERAND(uchar2)
QUVCU_CACHE_OPERAND(uchar4)
QUVCU_CACHE_OPERAND(short2)
QUVCU_CACHE_OPERAND(short4)
QUVCU_CACHE_OPERAND(ushort2)
QUVCU_CACHE_OPERAND(ushort4)
QUVCU_CACHE_OPERAND(int2)
QUVCU_CACHE_OPERAND(int4)
QUVCU_CACHE_OPERAND(uint2)
QUVCU_CACHE_OPERAND(uint4)
QUVCU_CACHE_OPERAND(longlong2)
QUVCU_CACHE_OPERAND(ulonglong2)
QUVCU_CACHE_OPERAND(float2)
QUVCU_CACHE_OPERAND(float4)
QUVCU_CACHE_OPERAND(double2)
#undef QUVCU_CACHE_OPERAND
template <class T>
using if_cache_operand = std::enable_if_t<cache_operand<std::remove_cv_t<T>>::value, int>;
template <class T>
struct same {
    using type = T;
};

}  // namespace quvcuda::host::detail

// ---- Integer and bit functions ----
inline int __mul24(int x, int y) {
    // The low 24 bits of each, as signed 24-bit values; the low 32 bits of the product.
    const long long a = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8;
    const long long b = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
    return static_cast<int>(static_cast<unsigned>(a * b));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x & 0xFFFFFFu) * (y & 0xFFFFFFu)));
}
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<long long>(x) * y) >> 32); }
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}
inline long long int __mul64hi(long long int x, long long int y) {
    return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}

inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long int x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long int x) { return __builtin_popcountll(x); }
// The position of the lowest set bit, counting from 1; 0 for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long int x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned long long int __brevll(unsigned long long int x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) | __brev(static_cast<unsigned>(x >> 32));
}
// Byte i of the result is byte (s >> 4i) & 7 of the eight bytes y:x (x the low four).
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
    const unsigned long long src = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned int r = 0;
    for (int i = 0; i < 4; ++i) r |= static_cast<unsigned>((src >> (8 * ((s >> (4 * i)) & 7u))) & 0xFFu) << (8 * i);
    return r;
}
// hi:lo shifted left by shift & 31 (the _lc form: by min(shift, 32)), the high 32 bits; or
// right, the low 32 bits.
inline unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
    return static_cast<unsigned>((((static_cast<unsigned long long>(hi) << 32) | lo) << (shift & 31u)) >> 32);
}
inline unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
    return static_cast<unsigned>((((static_cast<unsigned long long>(hi) << 32) | lo) << (shift < 32u ? shift : 32u)) >> 32);
}
inline unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
    return static_cast<unsigned>((((static_cast<unsigned long long>(hi) << 32) | lo) >> (shift & 31u)));
}
inline unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
    return static_cast<unsigned>((((static_cast<unsigned long long>(hi) << 32) | lo) >> (shift < 32u ? shift : 32u)));
}
// (x + y) >> 1 and (x + y + 1) >> 1 without overflow (an arithmetic shift for int).
inline int __hadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y) >> 1); }
inline int __rhadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y + 1) >> 1); }
inline unsigned int __uhadd(unsigned int x, unsigned int y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) + y) >> 1);
}
inline unsigned int __urhadd(unsigned int x, unsigned int y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}
// |x - y| + z, modulo 2^32.
inline unsigned int __sad(int x, int y, unsigned int z) {
    const long long d = static_cast<long long>(x) - y;
    return static_cast<unsigned>(d < 0 ? -d : d) + z;
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return (x > y ? x - y : y - x) + z; }

inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long int llmin(long long int a, long long int b) { return a < b ? a : b; }
inline long long int llmax(long long int a, long long int b) { return a > b ? a : b; }
inline unsigned long long int ullmin(unsigned long long int a, unsigned long long int b) { return a < b ? a : b; }
inline unsigned long long int ullmax(unsigned long long int a, unsigned long long int b) { return a > b ? a : b; }

// ---- Reinterpretations ----
inline int __float_as_int(float x) { return quvcuda::host::detail::bits_as<int>(x); }
inline unsigned int __float_as_uint(float x) { return quvcuda::host::detail::bits_as<unsigned int>(x); }
inline float __int_as_float(int x) { return quvcuda::host::detail::bits_as<float>(x); }
inline float __uint_as_float(unsigned int x) { return quvcuda::host::detail::bits_as<float>(x); }
inline long long int __double_as_longlong(double x) { return quvcuda::host::detail::bits_as<long long int>(x); }
inline double __longlong_as_double(long long int x) { return quvcuda::host::detail::bits_as<double>(x); }
inline int __double2hiint(double x) { return static_cast<int>(__double_as_longlong(x) >> 32); }
inline int __double2loint(double x) { return static_cast<int>(static_cast<unsigned>(__double_as_longlong(x))); }
inline double __hiloint2double(int hi, int lo) {
    return __longlong_as_double(static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                                                       static_cast<unsigned>(lo)));
}

// ---- Conversions ----
#define QUVCU_CONVERT(name, To, From, how)                                                                           \
    inline To name##_rn(From x) { return ::quvcuda::host::detail::how<To, ::quvcuda::host::detail::rounding::nearest>(x); } \
    inline To name##_rz(From x) { return ::quvcuda::host::detail::how<To, ::quvcuda::host::detail::rounding::zero>(x); }    \
    inline To name##_ru(From x) { return ::quvcuda::host::detail::how<To, ::quvcuda::host::detail::rounding::up>(x); }      \
    inline To name##_rd(From x) { return ::quvcuda::host::detail::how<To, ::quvcuda::host::detail::rounding::down>(x); }
QUVCU_CONVERT(__float2int, int, float, to_integer)
QUVCU_CONVERT(__float2uint, unsigned int, float, to_integer)
QUVCU_CONVERT(__float2ll, long long int, float, to_integer)
QUVCU_CONVERT(__float2ull, unsigned long long int, float, to_integer)
QUVCU_CONVERT(__double2int, int, double, to_integer)
QUVCU_CONVERT(__double2uint, unsigned int, double, to_integer)
QUVCU_CONVERT(__double2ll, long long int, double, to_integer)
QUVCU_CONVERT(__double2ull, unsigned long long int, double, to_integer)
QUVCU_CONVERT(__int2float, float, int, to_floating)
QUVCU_CONVERT(__uint2float, float, unsigned int, to_floating)
QUVCU_CONVERT(__ll2float, float, long long int, to_floating)
QUVCU_CONVERT(__ull2float, float, unsigned long long int, to_floating)
QUVCU_CONVERT(__ll2double, double, long long int, to_floating)
QUVCU_CONVERT(__ull2double, double, unsigned long long int, to_floating)
#undef QUVCU_CONVERT
// Exact conversions have the one form.
inline double __int2double_rn(int x) { return x; }
inline double __uint2double_rn(unsigned int x) { return x; }
inline float __double2float_rn(double x) { return quvcuda::host::detail::narrow<quvcuda::host::detail::rounding::nearest>(x); }
inline float __double2float_rz(double x) { return quvcuda::host::detail::narrow<quvcuda::host::detail::rounding::zero>(x); }
inline float __double2float_ru(double x) { return quvcuda::host::detail::narrow<quvcuda::host::detail::rounding::up>(x); }
inline float __double2float_rd(double x) { return quvcuda::host::detail::narrow<quvcuda::host::detail::rounding::down>(x); }

// ---- Arithmetic rounded to nearest, even on ties ----
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline double __dsqrt_rn(double x) { return std::sqrt(x); }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
// Clamped to [+0, 1]; NaN gives +0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }

// ---- Reciprocal square roots and the fast-math intrinsics (accurate here) ----
inline float __frsqrt_rn(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }
inline float rsqrtf(float x) { return __frsqrt_rn(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float fdividef(float x, float y) { return x / y; }
inline float __fdividef(float x, float y) {
    const float ay = std::fabs(y);
    if (ay > 0x1p126f && ay < std::numeric_limits<float>::infinity()) {
        if (std::isinf(x)) return std::numeric_limits<float>::quiet_NaN();
        if (x == x) return std::signbit(x) != std::signbit(y) ? -0.0f : 0.0f;
    }
    return x / y;
}
extern "C" {
inline float __expf(float x) noexcept { return ::expf(x); }
inline float __exp10f(float x) noexcept { return ::powf(10.0f, x); }
inline float __logf(float x) noexcept { return ::logf(x); }
inline float __log2f(float x) noexcept { return ::log2f(x); }
inline float __log10f(float x) noexcept { return ::log10f(x); }
inline float __sinf(float x) noexcept { return ::sinf(x); }
inline float __cosf(float x) noexcept { return ::cosf(x); }
inline float __tanf(float x) noexcept { return ::tanf(x); }
inline void __sincosf(float x, float* s, float* c) noexcept {
    *s = ::sinf(x);
    *c = ::cosf(x);
}
inline float __powf(float x, float y) noexcept { return ::powf(x, y); }
}

// ---- Loads and stores with cache hints ----
// The hints mean nothing to the host's caches: each is a plain load or store, of the types
// CUDA accepts. __ldcv (fetch again on every use) and __stwt (write through) also keep
// the compiler from reusing a loaded value or holding back the store.
#define QUVCU_LOAD(name, before)                                   \
    template <class T, ::quvcuda::host::detail::if_cache_operand<T> = 0> \
    inline T name(const T* p) {                                    \
        before;                                                    \
        return *p;                                                 \
    }
#define QUVCU_STORE(name, after)                                                       \
    template <class T, ::quvcuda::host::detail::if_cache_operand<T> = 0>                 \
    inline void name(T* p, typename ::quvcuda::host::detail::same<T>::type value) {     \
        *p = value;                                                                    \
        after;                                                                         \
    }
QUVCU_LOAD(__ldg, (void)0)
QUVCU_LOAD(__ldcg, (void)0)
QUVCU_LOAD(__ldca, (void)0)
QUVCU_LOAD(__ldcs, (void)0)
QUVCU_LOAD(__ldlu, (void)0)
QUVCU_LOAD(__ldcv, __asm__ __volatile__("" ::: "memory"))
QUVCU_STORE(__stwb, (void)0)
QUVCU_STORE(__stcg, (void)0)
QUVCU_STORE(__stcs, (void)0)
QUVCU_STORE(__stwt, __asm__ __volatile__("" ::: "memory"))
#undef QUVCU_LOAD
#undef QUVCU_STORE

// ---- Clocks ----
// clock() is the C library's (processor time of the program). clock64() counts the
// nanoseconds of the host's steady clock, not a processor's cycles: differences measure
// time. __nanosleep suspends the calling OS thread for about ns nanoseconds (at most a
// millisecond, as on the device); the other device threads of its block, which share that
// thread, do not run meanwhile.
inline long long int clock64() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline void __nanosleep(unsigned int ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns < 1000000u ? ns : 1000000u));
}
