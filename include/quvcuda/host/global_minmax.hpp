// SPDX-License-Identifier: Apache-2.0
// The global min and max of the CUDA toolkit's maths headers, on the host backend: what an
// unqualified min(a, b) or max(a, b) finds in a .cu file that includes <cuda_runtime.h>
// (under nvcc the toolkit declares them in every file). The same overloads as the
// toolkit's: int, unsigned, long, unsigned long, long long and unsigned long long, the
// mixed signed and unsigned pairs of one width (the signed value converted to unsigned, as
// C++ converts it), float, double and the mixed float / double pairs (by fminf / fmin and
// fmaxf / fmax: NaN loses against a number). umin, llmin, ullmin and their max forms are in
// quvcuda/host/intrinsics.hpp.
//
// Only the toolkit-named headers include this one, so that the library's own sources and a
// plain C++ file see no global min or max. With `using namespace quvcuda` the library's
// floating-point quvcuda::min / max then meet these as they meet the toolkit's under nvcc:
// an unqualified call is ambiguous; quvcuda::min names the library's.
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/global_minmax.hpp belongs to the host backend; under nvcc the toolkit declares min and max"
#endif

#include <cmath>

#define QUVCU_GLOBAL_MINMAX(R, A, B)                 \
    inline R min(A a, B b) {                         \
        const R x = static_cast<R>(a), y = static_cast<R>(b); \
        return x < y ? x : y;                        \
    }                                                \
    inline R max(A a, B b) {                         \
        const R x = static_cast<R>(a), y = static_cast<R>(b); \
        return x > y ? x : y;                        \
    }
QUVCU_GLOBAL_MINMAX(int, int, int)
QUVCU_GLOBAL_MINMAX(unsigned int, unsigned int, unsigned int)
QUVCU_GLOBAL_MINMAX(unsigned int, int, unsigned int)
QUVCU_GLOBAL_MINMAX(unsigned int, unsigned int, int)
QUVCU_GLOBAL_MINMAX(long int, long int, long int)
QUVCU_GLOBAL_MINMAX(unsigned long int, unsigned long int, unsigned long int)
QUVCU_GLOBAL_MINMAX(unsigned long int, long int, unsigned long int)
QUVCU_GLOBAL_MINMAX(unsigned long int, unsigned long int, long int)
QUVCU_GLOBAL_MINMAX(long long int, long long int, long long int)
QUVCU_GLOBAL_MINMAX(unsigned long long int, unsigned long long int, unsigned long long int)
QUVCU_GLOBAL_MINMAX(unsigned long long int, long long int, unsigned long long int)
QUVCU_GLOBAL_MINMAX(unsigned long long int, unsigned long long int, long long int)
#undef QUVCU_GLOBAL_MINMAX

inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }
