// SPDX-License-Identifier: Apache-2.0
// cucomp128 / cucomp64 against std::complex<double> / std::complex<float> in the same run:
// multiply, divide, exp, log and pow over arrays of values. Multiply and divide also
// against std::complex compiled with -fcx-limited-range (the plain formulas, no Annex-G
// recovery; complex_limited.cpp) and against our formulas written by hand on pairs of R.
#include "complex_limited.hpp"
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

// The same formulas as ours on plain pairs (the floor).
template <class R>
struct hc {
    R r, i;
};
template <class R>
inline hc<R> h_mul(hc<R> a, hc<R> b) {
    return {a.r * b.r - a.i * b.i, a.i * b.r + b.i * a.r};
}
template <class R>
inline hc<R> h_div(hc<R> a, hc<R> b) {
    R d = b.r * b.r + b.i * b.i;
    if (d > 0) return {(b.r * a.r + b.i * a.i) / d, (a.i * b.r - b.i * a.r) / d};
    return {R(1) / R(0), R(1) / R(0)};
}
template <class R>
struct hand {
    std::vector<hc<R>> a, b, out;
    hand() : a(kN), b(kN), out(kN) {
        data<std::complex<R>> d;
        for (int k = 0; k < kN; ++k) {
            a[k] = {d.a[k].real(), d.a[k].imag()};
            b[k] = {d.b[k].real(), d.b[k].imag()};
        }
    }
};
template <class R, bool Div>
void BM_limited(benchmark::State& st) {
    static data<std::complex<R>> d;
    for (auto _ : st) {
        if (Div) qbench::cx_limited_div(d.a.data(), d.b.data(), d.out.data(), kN);
        else qbench::cx_limited_mul(d.a.data(), d.b.data(), d.out.data(), kN);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * kN);
}
template <class R, bool Div>
void BM_hand(benchmark::State& st) {
    static hand<R> d;
    run(st, d, [](hc<R> a, hc<R> b) { return Div ? h_div(a, b) : h_mul(a, b); });
}
BENCHMARK(BM_limited<double, false>);
BENCHMARK(BM_limited<double, true>);
BENCHMARK(BM_limited<float, false>);
BENCHMARK(BM_limited<float, true>);
BENCHMARK(BM_hand<double, false>);
BENCHMARK(BM_hand<double, true>);
BENCHMARK(BM_hand<float, false>);
BENCHMARK(BM_hand<float, true>);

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

int main(int argc, char** argv) {
    std::vector<qbench::row> rows;
    for (std::string r : {"double", "float"})
        for (std::string op : {"mul", "div", "exp", "log", "pow"}) {
            qbench::row x{op + " " + r, "BM_ours_" + op + "_" + r, {"BM_std_" + op + "_" + r}, ""};
            if (op == "mul" || op == "div") {
                const std::string t = "<" + r + ", " + (op == "div" ? "true" : "false") + ">";
                x.peers.push_back("BM_limited" + t);
                x.peers.push_back("BM_hand" + t);
            }
            rows.push_back(x);
        }
    return qbench::run_rows(argc, argv, rows);
}
