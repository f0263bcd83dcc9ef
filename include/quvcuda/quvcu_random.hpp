// Deterministic pseudo-random generators whose whole state is a seed owned by the caller
// (32-bit and 64-bit linear congruential), and stateless coordinate hashes. Callable on
// host and device; the uniform values are bit-identical on both.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>

namespace quvcuda {

// Generator constants: seeds of the 32-bit family live in 0 .. 2^29 - 1, those of the 64-bit
// family in 0 .. 2^32 - 2. The increment of both is 1.
static constexpr QUVCU_CONSTANT int dpr32_mod = 536870912;  // 2^29
static constexpr QUVCU_CONSTANT int dpr32_mult = 25137;
static constexpr QUVCU_CONSTANT long random_dpr64_mod = 4294967295L;  // 2^32 - 1
static constexpr QUVCU_CONSTANT long random_dpr64_mult = 1201633L;

namespace detail {
// The non-negative residue of 25137 s + 1 modulo 2^29, for every int s. The product wraps
// in 32 bits; since 2^29 divides 2^32 the residue is the low 29 bits of the wrapped value.
QUVCU_HOSTDEV inline int dpr32_step(int s) {
    unsigned t = static_cast<unsigned>(s) * static_cast<unsigned>(dpr32_mult) + 1u;
    return static_cast<int>(t & static_cast<unsigned>(dpr32_mod - 1));
}
// (1201633 s + 1) wrapped in 64 bits, remainder by 2^32 - 1 truncated toward zero, folded
// to non-negative.
QUVCU_HOSTDEV inline long dpr64_step(long s) {
    unsigned long t = static_cast<unsigned long>(s) * static_cast<unsigned long>(random_dpr64_mult) + 1ul;
    long r = static_cast<long>(t) % random_dpr64_mod;
    return r < 0 ? r + random_dpr64_mod : r;
}
}  // namespace detail

QUVCU_HOSTDEV inline void dpr32_nextseed(int* seed) {
    if (seed != nullptr) *seed = detail::dpr32_step(*seed);
}

// Uniform float in [0, 1]: the new seed rounded to float times 2^-29. A null seed pointer
// runs from the default seed 1 and keeps nothing.
QUVCU_HOSTDEV inline float dpr32_randf(int* seed) {
    int s = detail::dpr32_step(seed != nullptr ? *seed : 1);
    if (seed != nullptr) *seed = s;
    return static_cast<float>(s) * 1.8626451e-09f;  // 2^-29
}

// Standard normal float from two uniform values (the cosine half of Box-Muller); two steps.
QUVCU_HOSTDEV inline float dpr32_randnf(int* seed) {
    int s = seed != nullptr ? *seed : 1;
    float u1 = dpr32_randf(&s);
    float u2 = dpr32_randf(&s);
    float r = -2.0f * ::logf(u1);
    float q = ::sqrtf(r);
    float c = ::cosf(u2 * 6.2831855f);
    if (seed != nullptr) *seed = s;
    return c * q;
}

QUVCU_HOSTDEV inline void dpr64_nextseed(long* seed) {
    if (seed != nullptr) *seed = detail::dpr64_step(*seed);
}

// Uniform double in [0, 1]: the new seed divided by 2^32 - 2. A null seed pointer runs from
// the default seed 0.
QUVCU_HOSTDEV inline double dpr64_randd(long* seed) {
    long s = detail::dpr64_step(seed != nullptr ? *seed : 0);
    if (seed != nullptr) *seed = s;
    return static_cast<double>(s) / 4294967294.0;
}

// Uniform float in [0, 1]: the new seed rounded to float times 2^-32.
QUVCU_HOSTDEV inline float dpr64_randf(long* seed) {
    long s = detail::dpr64_step(seed != nullptr ? *seed : 0);
    if (seed != nullptr) *seed = s;
    return static_cast<float>(s) * 2.3283064e-10f;  // 2^-32
}

// ---- Coordinate hashes: one, three or four floats to a float in [0, 1); NaN for an
// infinite or NaN coordinate. Everything in single precision. ----
QUVCU_HOSTDEV inline float fhash1d_su(float x) {
    const float M = 10000.0f, A = 3678.453f, B = 7890.453f, C = 8927.214f, D = 3656.234f;
    float a = (x > 0 ? x : 0 * x) + (x < 0 ? -x : -x * 0);
    a = ::fmodf(a, M);
    float b = ::fmodf((A + a) * a + B, M);
    float c = ::fmodf((C + b) * b, M);
    float d = ::fmodf((D + c) * c, M);
    return d / M;
}

QUVCU_HOSTDEV inline float fhash3d_su(float x, float y, float z) {
    const float K = 1000.0f;
    float h = fhash1d_su(z);
    h = fhash1d_su(K * h * h + y);
    return fhash1d_su(K * h * h + x);
}

QUVCU_HOSTDEV inline float fhash4d_su(float x, float y, float z, float w) {
    const float K = 1000.0f;
    float h = fhash1d_su(w);
    h = fhash1d_su(K * h * h + z);
    h = fhash1d_su(K * h * h + y);
    return fhash1d_su(K * h * h + x);
}

// Self-tests: ten values of each generator from seed 133.
void test_dprg64();
void test_dprg32();

}  // namespace quvcuda
