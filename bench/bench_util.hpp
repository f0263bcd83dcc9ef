// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the value-type benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QBENCH_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#define QBENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define QBENCH_UNDER_VALGRIND() false
#define QBENCH_TOGGLE_COLLECT()
#endif

namespace qbench {

constexpr int kValues = 1024;

// Deterministic noise in [-1, 1).
template <class R>
R noise(unsigned& s) {
    s = s * 1664525u + 1013904223u;
    return static_cast<R>((s >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0);
}

// The body of a timed lambda, inlined into the loop of run_over whatever its size, so that
// each variant is timed as the loop `out[k] = expression` a user writes, with no call that
// the harness alone would add (a lambda holding a whole 4x4 inverse is otherwise called).
#if defined(__GNUC__)
#define QBENCH_INLINE __attribute__((always_inline))
#else
#define QBENCH_INLINE
#endif

// Times out[k] = f(k) over kValues inputs. Under callgrind (collection off at start), the
// first call also counts exactly one pass over the inputs, for tools/bench_instructions.sh.
template <class Out, class F>
void run_over(benchmark::State& st, F f) {
    static std::vector<Out> out(kValues);
    static bool counted = false;
    if (QBENCH_UNDER_VALGRIND() && !counted) {
        counted = true;
        QBENCH_TOGGLE_COLLECT();
        for (int k = 0; k < kValues; ++k) out[k] = f(k);
        QBENCH_TOGGLE_COLLECT();
        benchmark::DoNotOptimize(out.data());
    }
    for (auto _ : st) {
        for (int k = 0; k < kValues; ++k) out[k] = f(k);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kValues);
}

// Pairs ours/hand, ours/eigen and hand/eigen (how close the documented formula, written
// plainly, comes to Eigen's) for each operation and precision.
inline std::vector<std::pair<std::string, std::string>> triple_pairs(std::initializer_list<const char*> ops) {
    std::vector<std::pair<std::string, std::string>> p;
    for (const char* r : {"double", "float"})
        for (const char* op : ops) {
            std::string o = std::string("BM_") + op + "_ours_" + r;
            p.emplace_back(o, std::string("BM_") + op + "_hand_" + r);
            p.emplace_back(o, std::string("BM_") + op + "_eigen_" + r);
            p.emplace_back(std::string("BM_") + op + "_hand_" + r, std::string("BM_") + op + "_eigen_" + r);
        }
    return p;
}

// bound / eigen for each operation and precision (QUVCU_BENCH_BOUND; a second bound of the
// same operation is named by QUVCU_BENCH_BOUND_NAMED).
inline void add_bound_pairs(std::vector<std::pair<std::string, std::string>>& p, std::initializer_list<const char*> ops,
                            const char* name = "bound") {
    for (const char* r : {"double", "float"})
        for (const char* op : ops)
            p.emplace_back(std::string("BM_") + op + "_" + name + "_" + r, std::string("BM_") + op + "_eigen_" + r);
}

}  // namespace qbench

// A bound: the operation computed in a way the documented results do not allow (another
// order of the same products, say), to show how far a goal is out of reach under the
// contract. Paired with Eigen by bound_pairs.
#define QUVCU_BENCH_BOUND_NAMED(OP, NAME, R, T, EXPR)              \
    void BM_##OP##_##NAME##_##R(benchmark::State& st) {              \
        auto& d = in<R>();                                           \
        qbench::run_over<T>(st, [&](int k) QBENCH_INLINE { return EXPR; });        \
    }                                                                \
    BENCHMARK(BM_##OP##_##NAME##_##R);
#define QUVCU_BENCH_BOUND(OP, R, T, EXPR) QUVCU_BENCH_BOUND_NAMED(OP, bound, R, T, EXPR)

// Three benchmarks per operation: ours, Eigen, hand-written; `d` is the input set of R.
#define QUVCU_BENCH3(OP, R, OURS_T, OURS, EIGEN_T, EIGEN, HAND_T, HAND)        \
    void BM_##OP##_ours_##R(benchmark::State& st) {                           \
        auto& d = in<R>();                                                    \
        qbench::run_over<OURS_T>(st, [&](int k) QBENCH_INLINE { return OURS; });            \
    }                                                                         \
    void BM_##OP##_eigen_##R(benchmark::State& st) {                          \
        auto& d = in<R>();                                                    \
        qbench::run_over<EIGEN_T>(st, [&](int k) QBENCH_INLINE -> EIGEN_T { return EIGEN; }); \
    }                                                                         \
    void BM_##OP##_hand_##R(benchmark::State& st) {                           \
        auto& d = in<R>();                                                    \
        qbench::run_over<HAND_T>(st, [&](int k) QBENCH_INLINE { return HAND; });            \
    }                                                                         \
    BENCHMARK(BM_##OP##_ours_##R);                                            \
    BENCHMARK(BM_##OP##_eigen_##R);                                           \
    BENCHMARK(BM_##OP##_hand_##R);
