// cucomp128 / cucomp64 against std::complex<double> / std::complex<float> in the same run:
// multiply, divide, exp, log and pow over arrays of values.
#include "ratio_main.hpp"

#include <quvcuda/quvcu_comp128.hpp>
#include <quvcuda/quvcu_comp64.hpp>

#include <complex>
#include <vector>

namespace {

using namespace quvcuda::cmp;
constexpr int kN = 4096;

template <class R>
std::vector<R> values(int seed) {
    std::vector<R> v(2 * kN);
    unsigned s = static_cast<unsigned>(seed);
    for (R& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<R>((s >> 8) * (1.0 / 16777216.0) * 4.0 - 2.0);
    }
    return v;
}

template <class C>
struct data {
    std::vector<C> a, b, out;
    data() : a(kN), b(kN), out(kN) {
        using R = std::remove_reference_t<decltype(std::real(a[0]))>;
        auto x = values<R>(1), y = values<R>(2);
        for (int k = 0; k < kN; ++k) {
            a[k] = C(x[2 * k], x[2 * k + 1]);
            b[k] = C(y[2 * k], y[2 * k + 1]);
        }
    }
};
template <class R>
struct ours {
    std::vector<basic_complex<R>> a, b, out;
    ours() : a(kN), b(kN), out(kN) {
        data<std::complex<R>> d;
        for (int k = 0; k < kN; ++k) {
            a[k] = basic_complex<R>::make(d.a[k].real(), d.a[k].imag());
            b[k] = basic_complex<R>::make(d.b[k].real(), d.b[k].imag());
        }
    }
};

template <class D, class F>
void run(benchmark::State& st, D& d, F f) {
    for (auto _ : st) {
        for (int k = 0; k < kN; ++k) d.out[k] = f(d.a[k], d.b[k]);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kN);
}

#define QUVCU_BENCH_PAIR(NAME, R, OURS_EXPR, STD_EXPR)                 \
    void BM_ours_##NAME##_##R(benchmark::State& st) {                  \
        static ours<R> d;                                              \
        run(st, d, [](basic_complex<R> a, basic_complex<R> b) {        \
            (void)b;                                                   \
            return OURS_EXPR;                                          \
        });                                                            \
    }                                                                  \
    void BM_std_##NAME##_##R(benchmark::State& st) {                   \
        static data<std::complex<R>> d;                                \
        run(st, d, [](std::complex<R> a, std::complex<R> b) {          \
            (void)b;                                                   \
            return STD_EXPR;                                           \
        });                                                            \
    }                                                                  \
    BENCHMARK(BM_ours_##NAME##_##R);                                   \
    BENCHMARK(BM_std_##NAME##_##R);

QUVCU_BENCH_PAIR(mul, double, a * b, a * b)
QUVCU_BENCH_PAIR(div, double, a / b, a / b)
QUVCU_BENCH_PAIR(exp, double, exp(a), std::exp(a))
QUVCU_BENCH_PAIR(log, double, log(a), std::log(a))
QUVCU_BENCH_PAIR(pow, double, pow(a, b), std::pow(a, b))
QUVCU_BENCH_PAIR(mul, float, a * b, a * b)
QUVCU_BENCH_PAIR(div, float, a / b, a / b)
QUVCU_BENCH_PAIR(exp, float, exp(a), std::exp(a))
QUVCU_BENCH_PAIR(log, float, log(a), std::log(a))
QUVCU_BENCH_PAIR(pow, float, pow(a, b), std::pow(a, b))

}  // namespace

QUVCUDA_BENCH_MAIN({{"BM_ours_mul_double", "BM_std_mul_double"}, {"BM_ours_div_double", "BM_std_div_double"},
                    {"BM_ours_exp_double", "BM_std_exp_double"}, {"BM_ours_log_double", "BM_std_log_double"},
                    {"BM_ours_pow_double", "BM_std_pow_double"}, {"BM_ours_mul_float", "BM_std_mul_float"},
                    {"BM_ours_div_float", "BM_std_div_float"}, {"BM_ours_exp_float", "BM_std_exp_float"},
                    {"BM_ours_log_float", "BM_std_log_float"}, {"BM_ours_pow_float", "BM_std_pow_float"}})
