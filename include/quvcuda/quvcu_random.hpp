// SPDX-License-Identifier: Apache-2.0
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
// The 64-bit family keeps its seed in a long, as its API documents, and its steps wrap
// products in 64 bits: long must have them.
static_assert(sizeof(long) == 8,
              "quvcu_random.hpp: the 64-bit generator (dpr64_*, dbuff_rand_dpr64) keeps its seed in a long and needs "
              "64 bits there (an LP64 platform)");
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

// ---- The seed chain of the random fills (quvcuarray_dops.hpp) ----
// Thread seed j of a fill is t_j = step(t_(j-1) + j + 1), with t_(-1) the caller's seed. From
// t_0 on, every seed lies in 0 .. m - 1 and the step is exactly t -> mult * t + 1 modulo m
// (the 32-bit product keeps the low 29 bits; the 64-bit family's operands stay below 2^63
// for every grid of up to 2^31 - 1 blocks of 1024 threads), so the chain is the affine
// recurrence t_j = mult * t_(j-1) + mult * (j + 1) + 1 (mod m). Its maps compose, which gives
// any t_j in O(log j) operations: fills derive their seeds in parallel, bit for bit those
// of the serial chain.
namespace detail {

// Arithmetic modulo 2^29 (on 32-bit words: 2^29 divides 2^32) and modulo 2^32 - 1.
struct dpr32_modulus {
    using word = unsigned;
    static constexpr word mask = static_cast<word>(dpr32_mod) - 1u;
    static QUVCU_HOSTDEV word reduce(unsigned long long x) { return static_cast<word>(x) & mask; }
    static QUVCU_HOSTDEV word mul(word x, word y) { return (x * y) & mask; }
    static QUVCU_HOSTDEV word add(word x, word y) { return (x + y) & mask; }
    static QUVCU_HOSTDEV word neg(word x) { return (0u - x) & mask; }
};
struct dpr64_modulus {
    using word = unsigned long long;
    static constexpr word m = static_cast<word>(random_dpr64_mod);
    static QUVCU_HOSTDEV word reduce(unsigned long long x) { return x % m; }
    static QUVCU_HOSTDEV word mul(word x, word y) { return (x * y) % m; }  // x, y < 2^32
    static QUVCU_HOSTDEV word add(word x, word y) { return (x + y) % m; }
};

// The map (t, j) -> (A t + X j + Y, j + K) modulo m. chain_map::step() is one link of the
// chain: (t_(j-1), j - 1) -> (t_j, j).
template <class Mod>
struct chain_map {
    using word = typename Mod::word;
    word A, X, Y, K;
    static QUVCU_HOSTDEV word reduce(unsigned long long x) { return Mod::reduce(x); }
    static QUVCU_HOSTDEV chain_map identity() { return {1, 0, 0, 0}; }
    static QUVCU_HOSTDEV chain_map step(word mult) {
        return {mult, mult, Mod::add(Mod::add(mult, mult), 1), 1};  // mult t + mult (j - 1) + 2 mult + 1
    }
    // this map applied after g.
    QUVCU_HOSTDEV chain_map after(const chain_map& g) const {
        return {Mod::mul(A, g.A), Mod::add(Mod::mul(A, g.X), X),
                Mod::add(Mod::add(Mod::mul(A, g.Y), Mod::mul(X, g.K)), Y), Mod::add(K, g.K)};
    }
    // This map applied n times.
    QUVCU_HOSTDEV chain_map power(unsigned long long n) const {
        chain_map r = identity(), b = *this;
        for (; n != 0; n >>= 1) {
            if (n & 1) r = b.after(r);
            b = b.after(b);
        }
        return r;
    }
    QUVCU_HOSTDEV word apply_t(word t, word j) const { return Mod::add(Mod::add(Mod::mul(A, t), Mod::mul(X, j)), Y); }
};

// The fill chain of one family: first = t_0, computed from the caller's seed by the real
// step; seed(j) = t_j for any j >= 0.
struct dpr32_chain {
    using seed_type = int;
    using map = chain_map<dpr32_modulus>;
    int first;
    QUVCU_HOSTDEV static dpr32_chain from(int caller_seed) {
        return {dpr32_step(static_cast<int>(static_cast<unsigned>(caller_seed) + 1u))};
    }
    QUVCU_HOSTDEV static map link() { return map::step(static_cast<unsigned>(dpr32_mult)); }
    // One step of a running generator, s -> mult s + 1 (no index term).
    QUVCU_HOSTDEV static map generator() { return {static_cast<unsigned>(dpr32_mult), 0, 1, 0}; }
    QUVCU_HOSTDEV int seed(unsigned long long j) const {
        return static_cast<int>(link().power(j).apply_t(static_cast<unsigned>(first), 0));
    }
    // The serial link from t_(j-1) to t_j (j >= 1), as the chain is defined.
    QUVCU_HOSTDEV static int next(int t, unsigned long long j) {
        return dpr32_step(static_cast<int>(static_cast<unsigned>(t) + static_cast<unsigned>(j) + 1u));
    }
};
struct dpr64_chain {
    using seed_type = long;
    using map = chain_map<dpr64_modulus>;
    long first;
    QUVCU_HOSTDEV static dpr64_chain from(long caller_seed) {
        return {dpr64_step(static_cast<long>(static_cast<unsigned long>(caller_seed) + 1ul))};
    }
    QUVCU_HOSTDEV static map link() { return map::step(static_cast<unsigned long long>(random_dpr64_mult)); }
    // One step of a running generator (its seed in range, as every chain seed is).
    QUVCU_HOSTDEV static map generator() { return {static_cast<unsigned long long>(random_dpr64_mult), 0, 1, 0}; }
    QUVCU_HOSTDEV long seed(unsigned long long j) const {
        return static_cast<long>(link().power(j).apply_t(static_cast<unsigned long long>(first), 0));
    }
    QUVCU_HOSTDEV static long next(long t, unsigned long long j) {
        return dpr64_step(static_cast<long>(static_cast<unsigned long>(t) + static_cast<unsigned long>(j) + 1ul));
    }
};

// (A s + C) modulo 2^32 - 1 for s, A and C in 0 .. 2^32 - 2, without a division, so that it
// vectorizes: since 2^32 = 1 modulo 2^32 - 1 the product's residue is the sum of its two
// 32-bit halves; that sum is folded once more and reduced by one subtraction.
QUVCU_HOSTDEV inline unsigned dpr64_affine_in_range(unsigned s, unsigned A, unsigned long long C) {
    const unsigned long long low = 0xFFFFFFFFull;
    const unsigned long long p = static_cast<unsigned long long>(s) * static_cast<unsigned long long>(A);
    const unsigned long long x = (p & low) + (p >> 32) + C;  // at most 3 * 2^32 - 4
    const unsigned long long r = (x & low) + (x >> 32);      // at most 2^32 + 1
    return static_cast<unsigned>(r >= dpr64_modulus::m ? r - dpr64_modulus::m : r);
}
// dpr64_step for a seed already in 0 .. 2^32 - 2, as every seed of a running generator is.
QUVCU_HOSTDEV inline long dpr64_step_in_range(long s) {
    return static_cast<long>(
        dpr64_affine_in_range(static_cast<unsigned>(s), static_cast<unsigned>(random_dpr64_mult), 1));
}
// The float uniform value of a new 64-bit seed: the seed rounded to float times 2^-32.
QUVCU_HOSTDEV inline float dpr64_uniformf(long s) { return static_cast<float>(s) * 2.3283064e-10f; }
// Writes seeds[j] = chain.seed(j) for j below count, in parallel: each device thread jumps
// to its first seed i0, then by the whole grid (jump = Chain::link().power(stride)). The
// random fills use it on a GPU.
template <class Chain>
QUVCU_KERNEL void chain_seeds_kf(typename Chain::seed_type* seeds, long long count, Chain chain,
                                 typename Chain::map jump) {
    using word = typename Chain::map::word;
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    if (i0 >= count) return;
    typename Chain::seed_type s = chain.seed(static_cast<unsigned long long>(i0));
    for (long long j = i0;;) {
        seeds[j] = s;
        j += stride;
        if (j >= count) break;
        const word j_before = Chain::map::reduce(static_cast<unsigned long long>(j - stride));
        s = static_cast<typename Chain::seed_type>(jump.apply_t(static_cast<word>(s), j_before));
    }
}

}  // namespace detail

QUVCU_HOSTDEV inline void dpr32_nextseed(int* seed) {
    if (seed != nullptr) *seed = detail::dpr32_step(*seed);
}

namespace detail {
// The uniform value of a new 32-bit seed: the seed rounded to float times 2^-29.
QUVCU_HOSTDEV inline float dpr32_uniform(int s) { return static_cast<float>(s) * 1.8626451e-09f; }
}  // namespace detail

// Uniform float in [0, 1]: the new seed rounded to float times 2^-29. A null seed pointer
// runs from the default seed 1 and keeps nothing.
QUVCU_HOSTDEV inline float dpr32_randf(int* seed) {
    int s = detail::dpr32_step(seed != nullptr ? *seed : 1);
    if (seed != nullptr) *seed = s;
    return detail::dpr32_uniform(s);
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
    return detail::dpr64_uniformf(s);  // 2^-32
}

// ---- Coordinate hashes: one, three or four floats to a float in [0, 1); NaN for an
// infinite or NaN coordinate. Everything in single precision.
//
// Host and device compute different functions for most inputs. Device code fuses step 3 of
// the one-dimensional hash, (A + a) * a + B, and each K * h * h + v of the chains ((K * h)
// times h plus v) into multiply-adds with a single rounding; one last-place difference
// there becomes an unrelated hash value. The *_device forms evaluate those steps with fmaf,
// so that the host can compute what fhash1d_su / fhash3d_su / fhash4d_su give on a GPU. ----
namespace detail {
// x * y + z: two roundings on the host (device code contracts it into one), or fused.
template <bool Fused>
QUVCU_HOSTDEV inline float hash_madd(float x, float y, float z) {
    if constexpr (Fused) {
        return ::fmaf(x, y, z);
    } else {
        return x * y + z;
    }
}
template <bool Fused>
QUVCU_HOSTDEV inline float hash1d(float x) {
    const float M = 10000.0f, A = 3678.453f, B = 7890.453f, C = 8927.214f, D = 3656.234f;
    float a = (x > 0 ? x : 0 * x) + (x < 0 ? -x : -x * 0);
    a = ::fmodf(a, M);
    float b = ::fmodf(hash_madd<Fused>(A + a, a, B), M);
    float c = ::fmodf((C + b) * b, M);
    float d = ::fmodf((D + c) * c, M);
    return d / M;
}
// One link of the chained hashes: the hash of K * h * h + v.
template <bool Fused>
QUVCU_HOSTDEV inline float hash_link(float h, float v) {
    const float K = 1000.0f;
    return hash1d<Fused>(hash_madd<Fused>(K * h, h, v));
}
}  // namespace detail

QUVCU_HOSTDEV inline float fhash1d_su(float x) { return detail::hash1d<false>(x); }
QUVCU_HOSTDEV inline float fhash3d_su(float x, float y, float z) {
    return detail::hash_link<false>(detail::hash_link<false>(detail::hash1d<false>(z), y), x);
}
QUVCU_HOSTDEV inline float fhash4d_su(float x, float y, float z, float w) {
    using detail::hash_link;
    return hash_link<false>(hash_link<false>(hash_link<false>(detail::hash1d<false>(w), z), y), x);
}

QUVCU_HOSTDEV inline float fhash1d_su_device(float x) { return detail::hash1d<true>(x); }
QUVCU_HOSTDEV inline float fhash3d_su_device(float x, float y, float z) {
    return detail::hash_link<true>(detail::hash_link<true>(detail::hash1d<true>(z), y), x);
}
QUVCU_HOSTDEV inline float fhash4d_su_device(float x, float y, float z, float w) {
    using detail::hash_link;
    return hash_link<true>(hash_link<true>(hash_link<true>(detail::hash1d<true>(w), z), y), x);
}

// Self-tests: ten values of each generator from seed 133.
void test_dprg64();
void test_dprg32();

}  // namespace quvcuda
