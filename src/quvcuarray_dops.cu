// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/quvcu_random.hpp>
#include <quvcuda/detail/cpu_dispatch.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>
#include <string>

namespace quvcuda {

template float dbuff_sum<float>(float*, int);
template double dbuff_sum<double>(double*, int);
template int dbuff_sum<int>(int*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_minmax<double>(double*, int, double*, double*);
template void dbuff_minmax<int>(int*, int, int*, int*);
template void dbuff_setall<float>(float*, int, float, int, int);
template void dbuff_setall<double>(double*, int, double, int, int);
template void dbuff_setall<int>(int*, int, int, int, int);
template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);

namespace {
// The stream this thread last read a record from, where that record ended (-1: unknown) and
// the index of the record after it (-1: unknown).
struct last_record {
    FILE* fp = nullptr;
    long long end = -1;
    long long next = -1;
};
thread_local last_record t_last;
}  // namespace

detail::ndarray_place detail::ndarray_record_start(FILE* fp) {
    const last_record& t = t_last;
    const bool same = t.fp == fp;
    const long long pos = std::ftell(fp);
    if (pos < 0) return same ? ndarray_place{t.next, t.end} : ndarray_place{-1, -1};  // a pipe: counted here
    return ndarray_place{pos == 0 ? 0 : same && t.end == pos ? t.next : -1, pos};
}

void detail::ndarray_record_end(FILE* fp, const ndarray_place& start, long long bytes) {
    if (bytes < 0) {
        t_last = last_record{};
        return;
    }
    t_last = last_record{fp, start.offset >= 0 ? start.offset + bytes : -1, start.index >= 0 ? start.index + 1 : -1};
}

std::string detail::ndarray_place_text(const ndarray_place& place) {
    std::string s = place.index >= 0 ? "record " + std::to_string(place.index) : std::string("record");
    return s + (place.offset >= 0 ? " at byte offset " + std::to_string(place.offset)
                                  : std::string(" at an unknown offset"));
}

QUVCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    int s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr32_randf(&s);
}

QUVCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    int s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr32_randnf(&s);
}

QUVCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    long s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr64_randf(&s);
}

namespace detail {

bool device_buffer_ok(const void* p, std::size_t bytes) {
#if QUVCUDA_BACKEND_CUDA
    (void)p;
    (void)bytes;
    return true;
#else
    // Kernels reach page-locked host memory as well (unified addressing maps it).
    return host::is_device_range(p, bytes) || host::is_pinned_range(p, bytes);
#endif
}

// One grid row of a fill as the CPU runs it: row[t] = the value the per-thread kernel writes
// for thread t0 + t when its generator is in state g(seeds[t]), for t below m (seeds starts
// at thread t0's); g is the generator's step applied once per value of the earlier grid
// rows (the step is affine modulo the family's modulus, so its powers are exact). Where next
// is not null the row after it is written too, from g2.
// The uniform rows are integer arithmetic on independent lanes; on x86-64 hosts their bodies
// are also built for AVX-512 and AVX2 and the widest form the processor runs is called (same
// bits: the operations are exact); see detail/cpu_dispatch.hpp.
#define QUVCU_ROW_BODY __attribute__((always_inline)) inline
#if QUVCU_CPU_DISPATCH
// name_avx512 and name_avx2: the body name_body built for those sets (params are the body's,
// args its arguments); name calls the widest one the processor has, or the body itself.
#define QUVCU_ROW_FORMS(name, params, args)                         \
    QUVCU_CPU_AVX512 void name##_avx512 params { name##_body args; } \
    QUVCU_CPU_AVX2 void name##_avx2 params { name##_body args; }     \
    void name params {                                              \
        if (cpu_has_avx512f()) return name##_avx512 args;           \
        if (cpu_has_avx2()) return name##_avx2 args;                \
        name##_body args;                                           \
    }
#else
#define QUVCU_ROW_FORMS(name, params, args) \
    void name params { name##_body args; }
#endif

// The uniform rows read only the seeds of their first kRowLanes threads. The seeds follow the
// chain's link t_(j+1) = A t_j + X j + Y, so the states v_j = hA t_j + hY of one row (h the
// row's affine map) follow one too: v_(j+1) = A v_j + (hA X) j + hA Y + hY (1 - A), exactly,
// modulo the family's modulus. Each of kRowLanes lanes runs that link raised to the power
// kRowLanes along the row, so that a row costs arithmetic and stores, as a set-all does.
constexpr int kRowLanes = 16;
template <class Map, class Mod>
Map row_link(const Map& link, const Map& h) {
    return {link.A, Mod::mul(h.A, link.X), Mod::add(Mod::mul(h.A, link.Y), Mod::mul(h.Y, Mod::add(1, Mod::neg(link.A)))),
            link.K};
}
// The new seed is (A s + C) modulo 2^29: the low 29 bits of the wrapped 32-bit value.
inline float uniform32_at(int seed, unsigned A, unsigned C) {
    return dpr32_uniform(static_cast<int>((static_cast<unsigned>(seed) * A + C) & dpr32_modulus::mask));
}
// The new seed is (A s + C) modulo 2^32 - 1. It goes to float through double, where it is
// exact (as an int offset by 2^31), so the one rounding is that of dpr64_uniformf's
// conversion; in this form the loop vectorizes.
inline float uniform64_at(long seed, unsigned A, unsigned long long C) {
    const unsigned s = dpr64_affine_in_range(static_cast<unsigned>(seed), A, C);
    const double exact = static_cast<double>(static_cast<int>(s ^ 0x80000000u)) + 2147483648.0;
    return static_cast<float>(exact) * 2.3283064e-10f;  // dpr64_uniformf(s)
}
// One function per family rather than a template. Lanes
// hold their states modulo 2^32 (2^29 divides it) and keep the low 29 bits for the value. Two
// rows are written in one pass (rows[1] may be null): on the machines measured, two store
// streams filled memory about a fifth faster than one row after the other.
QUVCU_ROW_BODY void uniform32_lanes_body(float* const rows[2], const int* seeds, long long t0, long long m,
                                         const dpr32_chain::map h[2]) {
    const int nrows = rows[1] != nullptr ? 2 : 1;
    long long t = 0;
    if (m >= 2 * kRowLanes) {
        unsigned v[2][kRowLanes] = {}, w[2][kRowLanes] = {}, A[2] = {}, d[2] = {};
        for (int r = 0; r < nrows; ++r) {
            const dpr32_chain::map jump =
                row_link<dpr32_chain::map, dpr32_modulus>(dpr32_chain::link(), h[r]).power(kRowLanes);
            A[r] = jump.A;
            d[r] = jump.X * static_cast<unsigned>(kRowLanes);
            for (int l = 0; l < kRowLanes; ++l) {
                v[r][l] = static_cast<unsigned>(seeds[l]) * h[r].A + h[r].Y;
                w[r][l] = jump.X * static_cast<unsigned>(t0 + l) + jump.Y;
            }
        }
        for (; t + kRowLanes <= m; t += kRowLanes) {
            for (int r = 0; r < nrows; ++r) {
                for (int l = 0; l < kRowLanes; ++l) {
                    rows[r][t + l] = dpr32_uniform(static_cast<int>(v[r][l] & dpr32_modulus::mask));
                    v[r][l] = A[r] * v[r][l] + w[r][l];
                    w[r][l] += d[r];
                }
            }
        }
    }
    for (; t < m; ++t) {
        for (int r = 0; r < nrows; ++r) rows[r][t] = uniform32_at(seeds[t], h[r].A, h[r].Y);
    }
}
QUVCU_ROW_FORMS(uniform32_lanes,
                (float* const rows[2], const int* seeds, long long t0, long long m, const dpr32_chain::map h[2]),
                (rows, seeds, t0, m, h))
// The 64-bit rows read every seed: their link's product is too long a chain of dependent
// steps to run along a row; each seed is read once for both rows.
QUVCU_ROW_BODY void uniform64_rows_body(float* row, float* next, const long* seeds, long long, long long m,
                                        dpr64_chain::map h, dpr64_chain::map h2) {
    const unsigned a = static_cast<unsigned>(h.A), a2 = static_cast<unsigned>(h2.A);
    if (next == nullptr) {
        for (long long t = 0; t < m; ++t) row[t] = uniform64_at(seeds[t], a, h.Y);
        return;
    }
    for (long long t = 0; t < m; ++t) {
        row[t] = uniform64_at(seeds[t], a, h.Y);
        next[t] = uniform64_at(seeds[t], a2, h2.Y);
    }
}
QUVCU_ROW_FORMS(uniform64_rows,
                (float* row, float* next, const long* seeds, long long t0, long long m, dpr64_chain::map h,
                 dpr64_chain::map h2),
                (row, next, seeds, t0, m, h, h2))
#undef QUVCU_ROW_FORMS
#undef QUVCU_ROW_BODY
// The rows' form for uniform_gen. The lanes stay a function of their own, taking arrays: with
// the two rows and maps as scalar arguments GCC 12 keeps the lanes' states on the stack,
// and the fill measured up to twice as slow.
void uniform32_rows(float* row, float* next, const int* seeds, long long t0, long long m, dpr32_chain::map h,
                    dpr32_chain::map h2) {
    float* const rows[2] = {row, next};
    const dpr32_chain::map maps[2] = {h, h2};
    uniform32_lanes(rows, seeds, t0, m, maps);
}

// The generators of the fills: their seed chain, the generator steps per value and the
// pieces per CPU worker (the normals cost arithmetic rather than memory, so theirs are
// smaller and handed out as workers come free). The uniform values take one more step
// from g: the value's own.
template <class Chain, void (*Rows)(float*, float*, const typename Chain::seed_type*, long long, long long,
                                    typename Chain::map, typename Chain::map)>
struct uniform_gen {
    using chain = Chain;
    static constexpr unsigned steps = 1;
    static constexpr int pieces_per_worker = 1;
    static void rows(float* row, float* next, const typename Chain::seed_type* seeds, long long t0, long long m,
                     typename Chain::map g, typename Chain::map g2) {
        Rows(row, next, seeds, t0, m, Chain::generator().after(g), Chain::generator().after(g2));
    }
};
using gen32u = uniform_gen<dpr32_chain, uniform32_rows>;
using gen64u = uniform_gen<dpr64_chain, uniform64_rows>;
struct gen32n {
    using chain = dpr32_chain;
    static constexpr unsigned steps = 2;
    static constexpr int pieces_per_worker = 16;
    static void rows(float* row, float* next, const int* seeds, long long, long long m, chain::map g, chain::map g2) {
        for (float* out : {row, next}) {
            for (long long t = 0; out != nullptr && t < m; ++t) {
                int s = static_cast<int>(g.apply_t(static_cast<unsigned>(seeds[t]), 0));
                out[t] = dpr32_randnf(&s);
            }
            g = g2;
        }
    }
};

// The thread seeds of a fill as the CPU derives them: "thread" p writes seeds
// p * piece .. of the first `used`, in four stretches, each by a jump to its first seed and
// then the serial links; the stretches' links are interleaved, so that their four chains of
// dependent steps overlap.
template <class Chain>
QUVCU_KERNEL void chain_seed_runs_kf(typename Chain::seed_type* seeds, Chain chain, long long piece, long long used) {
    constexpr int L = 4;
    const long long first = static_cast<long long>(blockIdx.x) * piece;
    const long long last = first + piece < used ? first + piece : used;
    if (first >= last) return;
    const long long q = (last - first + L - 1) / L;
    typename Chain::seed_type s[L];
    long long at[L], end[L];
    for (int l = 0; l < L; ++l) {
        at[l] = first + l * q;
        end[l] = at[l] + q < last ? at[l] + q : last;
        if (at[l] < end[l]) seeds[at[l]] = s[l] = chain.seed(static_cast<unsigned long long>(at[l]));
    }
    for (long long j = 1; j < q; ++j) {
        for (int l = 0; l < L; ++l) {
            const long long t = at[l] + j;
            if (t < end[l]) seeds[t] = s[l] = Chain::next(s[l], static_cast<unsigned long long>(t));
        }
    }
}

// The fill as the CPU runs it once the seeds are there: "thread" p writes the contiguous
// piece p * piece .. of the buffer. Element i is value number i / count + 1 of device thread
// i % count, so each grid row the piece crosses is written by Gen::rows with the generator
// jumped to that row, two whole rows at a time where the piece holds them. Every element
// receives the value the per-thread kernels above give it.
template <class Gen>
QUVCU_KERNEL void rand_span_kf(float* buffer, int N, const typename Gen::chain::seed_type* seeds, long long count,
                               long long piece) {
    using map = typename Gen::chain::map;
    const long long lo = static_cast<long long>(blockIdx.x) * piece;
    const long long hi = lo + piece < N ? lo + piece : N;
    if (lo >= hi) return;
    long long k = lo / count;
    const map row_step = Gen::chain::generator().power(Gen::steps);
    map g = row_step.power(static_cast<unsigned long long>(k));
    for (long long i = lo; i < hi;) {
        const long long t = i - k * count;
        const long long m = hi - i < count - t ? hi - i : count - t;
        const bool pair = t == 0 && hi - i >= 2 * count;  // two whole rows at once
        const map g2 = row_step.after(g);
        Gen::rows(buffer + i, pair ? buffer + i + count : nullptr, seeds + t, t, m, g, g2);
        i += pair ? 2 * m : m;
        k += pair ? 2 : 1;
        g = pair ? row_step.after(g2) : g2;
    }
}

}  // namespace detail

namespace {

// The shared host side of the fills: device seeds, write-back, launch, report.
template <class Gen>
void rand_fill(const char* op, float* buffer, int N, typename Gen::chain::seed_type* seed,
               typename Gen::chain::seed_type default_seed, int nblocks, int nthreads,
               void (*kernel)(float*, int, typename Gen::chain::seed_type*)) {
    using Chain = typename Gen::chain;
    using S = typename Chain::seed_type;
    if (buffer == nullptr || N <= 0) return;
    if (!detail::checked_buffer(op, buffer, N)) return;
    const long long count = nblocks > 0 && nthreads > 0 ? static_cast<long long>(nblocks) * nthreads : 0;
    S* dseeds = nullptr;
    // A seed array whose size does not fit in size_t (2^31 - 1 blocks of more than 2^30
    // threads) cannot be made: the allocation fails rather than wrap to a small one.
    const bool fits = static_cast<unsigned long long>(count) <= std::numeric_limits<std::size_t>::max() / sizeof(S);
    cudaError_t made = fits ? cudaMalloc(&dseeds, static_cast<std::size_t>(count) * sizeof(S)) : cudaErrorMemoryAllocation;
    if (made != cudaSuccess) {
        detail::report(op, made);
        return;
    }
    const Chain chain = Chain::from(seed != nullptr ? *seed : default_seed);
    // The CPU derives seeds and fills contiguous pieces only for a grid the runtime takes; it
    // launches any other grid as given, so that it is refused as on a GPU.
    constexpr bool cpu = platform::kernels_run_on_cpu;
#if QUVCUDA_BACKEND_CUDA
    const bool derive = count > 0;
#else
    const bool derive = detail::cpu_grid_ok(nblocks, nthreads);
#endif
    // On the CPU only the threads that own elements need seeds (thread t owns t, t + count, ...).
    const long long used = count < N ? count : N, workers = detail::cpu_workers_for(N);
    cudaError_t earlier = cudaSuccess;
    if (derive) {
        // An error an earlier call left pending is not the seed launch's: take it first, so
        // that the check below sees this launch alone, and report it after the fill as the
        // last error (a sticky one stays and fails the seed launch too).
        earlier = cudaGetLastError();
        if constexpr (cpu) {
            const detail::rows_split s = detail::split_rows<S>(used, workers);
            launch(detail::chain_seed_runs_kf<Chain>, s.chunks, 1, dseeds, chain, s.chunk, used);
        } else {
            const int threads = 256;
            const long long want = (count + threads - 1) / threads;
            const int blocks = static_cast<int>(want < 8192 ? want : 8192);
            launch(detail::chain_seeds_kf<Chain>, blocks, threads, dseeds, count, chain,
                   Chain::link().power(static_cast<unsigned long long>(blocks) * threads));
        }
        cudaError_t derived = cudaGetLastError();
        if (derived != cudaSuccess) {
            detail::print_error(op, derived);
            cudaFree(dseeds);
            return;
        }
    }
    if (seed != nullptr && count > 0) *seed = chain.seed(static_cast<unsigned long long>(count - 1));
    bool spans = false;
    if constexpr (cpu) {
        if (derive) {
            const detail::rows_split p = detail::split_rows<float>(N, workers > 1 ? workers * Gen::pieces_per_worker : 1);
            launch(detail::rand_span_kf<Gen>, p.chunks, 1, buffer, N, dseeds, count, p.chunk);
            spans = true;
        }
    }
    if (!spans) launch(kernel, nblocks, nthreads, buffer, N, dseeds);
    detail::synced_ok(op, earlier);
    cudaFree(dseeds);
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen32u>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads,
                              dbuff_rand_dpr32_kf);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    // Both 32-bit fills report under the same name.
    rand_fill<detail::gen32n>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads,
                              dbuff_rand_dpr32n_kf);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen64u>("dbuff_rand_dpr64", buffer, N, seed, 0L, nblocks, nthreads,
                              dbuff_rand_dpr64_kf);
}

// Failed runtime calls are reported as "quvcu::test_dbuff_rand_dpr32 error: <text>" (and
// counted); the test then stops, and a file it had begun is removed. A file that cannot be
// opened or written is reported ("Error: Could not open %s for writing." / "Error: Could
// not write %s.") and counted the same way, so that the self-test report fails.
void test_dbuff_rand_dpr32() {
    const char* op = "test_dbuff_rand_dpr32";
    int seed = 15;
    std::puts("Tests of dbuff_rand_dpr32...");
    const int n = 25000000;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    float* dbuf = nullptr;
    cudaError_t made = cudaMalloc(&dbuf, bytes);
    if (made != cudaSuccess) {
        detail::report(op, made);
        return;
    }
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        message(message_kind::library, (std::string("Error: Could not open ") + path + " for writing.").c_str());
        detail::count_runtime_error();
        cudaFree(dbuf);
        return;
    }
    cuarray<float> data;
    data.resize(n);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = 5000;
    shape.data[1] = 5000;
    auto msec = [](std::clock_t a, std::clock_t b) { return static_cast<double>(b - a) / 1000000.0 * 1000.0; };
    void (*fills[2])(float*, int, int*, int, int) = {dbuff_rand_dpr32, dbuff_rand_dpr32n};
    const char* names[2] = {"dbuff_rand_dpr32", "dbuff_rand_dpr32n"};
    bool failed = false, unwritten = false;
    for (int k = 0; k < 2 && !failed && !unwritten; ++k) {
        const long errors = runtime_errors_reported();
        std::clock_t t0 = std::clock();
        fills[k](dbuf, n, &seed, 256, 512);
        std::clock_t t1 = std::clock();
        if (runtime_errors_reported() != errors) {  // the fill printed its own line
            failed = true;
            break;
        }
        cudaError_t copied = cudaMemcpy(data.data, dbuf, bytes, cudaMemcpyDeviceToHost);
        std::clock_t t2 = std::clock();
        if (copied != cudaSuccess) {
            detail::report(op, copied);
            failed = true;
            break;
        }
        std::printf("%s exec time: %1.3f msec\n", names[k], msec(t0, t1));
        std::printf("copy (%d,%d) to host time: %1.3f msec\n", 5000, 5000, msec(t1, t2));
        unwritten = fwrite_ndarray(fp, &shape, &data) != 1;
    }
    // A record that could not be written (a full disk, say), or a close that could not
    // flush it, leaves no truncated file behind.
    if (std::fclose(fp) != 0 && !failed) unwritten = true;
    if (unwritten) {
        message(message_kind::library, (std::string("Error: Could not write ") + path + ".").c_str());
        detail::count_runtime_error();
    }
    if (failed || unwritten) std::remove(path);
    cudaFree(dbuf);
}

}  // namespace quvcuda
