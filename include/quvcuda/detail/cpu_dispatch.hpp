// Host code that runs a form compiled for the processor's wider instruction sets where it has
// them, chosen at run time. Two ways, the same test of the build:
//  * QUVCU_CPU_CLONES on a non-inline function of the library: the compiler makes it once for
//    AVX-512, AVX2 and the baseline, and the loader picks one (target_clones). clang 14 gives
//    no clones to templates, and for an inline function it emits the loader's resolver in
//    every unit that uses it, which then fails to link: header code cannot use this way.
//    Not under ThreadSanitizer: clang instruments the resolver, which then runs before the
//    sanitizer's runtime and crashes the program.
//  * cpu_has_avx2() for header code that writes its own form per instruction set (a function
//    with __attribute__((target("avx2"))) beside the baseline one): the processor is asked
//    once, and the caller branches.
// QUVCU_CPU_DISPATCH says whether the build can do either: x86-64 host code from g++ or clang
// (not nvcc's passes).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define QUVCU_CPU_DISPATCH 1
#else
#define QUVCU_CPU_DISPATCH 0
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUVCU_CPU_NO_CLONES 1
#endif
#endif
#if QUVCU_CPU_DISPATCH && !defined(QUVCU_CPU_NO_CLONES) && !defined(__SANITIZE_THREAD__)
#define QUVCU_CPU_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUVCU_CPU_CLONES
#endif

namespace quvcuda {
namespace detail {
#if QUVCU_CPU_DISPATCH
inline bool cpu_has_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return yes;
}
#endif
}  // namespace detail
}  // namespace quvcuda
