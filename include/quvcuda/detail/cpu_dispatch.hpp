// SPDX-License-Identifier: Apache-2.0
// Host code that runs a form compiled for the processor's wider instruction sets where it has
// them, chosen at run time. One way for the whole library: a function per instruction set,
// each marked __attribute__((target("..."))) (or QUVCU_CPU_AVX2 / QUVCU_CPU_AVX512 below)
// and holding the same operations, or inlining one always_inline body that the compiler
// then builds for that set; the caller asks cpu_has_avx2() / cpu_has_avx512f() (the
// processor is asked once) and calls the widest form it may run. The baseline form is the
// plain function. QUVCU_CPU_DISPATCH says whether the build can do this: x86-64 host code
// from g++ or clang (not nvcc's passes); elsewhere only the baseline form exists.
//
// (Clones made by the compiler, target_clones, are not used: clang 14 gives templates no
// clones, emits the resolver of an inline function in every unit that uses it, which then
// fails to link, and under ThreadSanitizer instruments the resolver, which then runs before
// the sanitizer's runtime.)
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define QUVCU_CPU_DISPATCH 1
#define QUVCU_CPU_AVX2 __attribute__((target("avx2")))
#define QUVCU_CPU_AVX512 __attribute__((target("avx512f")))
#else
#define QUVCU_CPU_DISPATCH 0
#endif

namespace quvcuda {
namespace detail {
#if QUVCU_CPU_DISPATCH
inline bool cpu_has_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return yes;
}
inline bool cpu_has_avx512f() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
    return yes;
}
#endif
}  // namespace detail
}  // namespace quvcuda
