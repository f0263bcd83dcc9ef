// SPDX-License-Identifier: Apache-2.0
// Concurrency stress of the host runtime and the library. Several host threads run rounds
// that mix device allocation, kernel launches (with and without barriers), copies, buffer
// operations, random fills, mirrored and ragged arrays, on two virtual devices; every fifth
// round of a thread arms a fault on that thread only and checks the documented outcome, in
// turn for each operation of the registry of device-touching operations (device_ops.hpp)
// that may run beside other threads, and for a user kernel's launch.
// Every result is checked against a host computation (bit for bit where the library is
// deterministic), other threads' rounds must be unaffected by a thread's faults, and no
// device allocation may be live at the end. Built on the host backend; run under
// ThreadSanitizer by the tsan preset.
//
//   quvcuda_stress [threads [rounds [workers]]]    (default 8 x 200, 2 workers per grid)
//
// The library's own error lines (printed on standard output by the fault rounds) are
// discarded unless QUVCUDA_STRESS_VERBOSE is set; the checks report on standard error.
#include <quvcuda/quvcuda.hpp>

#include "device_ops.hpp"
#include "reduction_model.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace quvcuda;
namespace host = quvcuda::host;
namespace dops = qtest::dops;
using dops::mirrored_elements;
using dops::model_fill;

std::atomic<long> g_checks{0};
std::atomic<long> g_failures{0};
std::atomic<long> g_fault_rounds{0};

// One worker's position, for the messages of failed checks.
struct where {
    int worker;
    int round;
};

void check(bool ok, const where& at, const char* what, long got = 0, long want = 0) {
    g_checks.fetch_add(1, std::memory_order_relaxed);
    if (ok) return;
    if (g_failures.fetch_add(1) < 30)
        std::fprintf(stderr, "FAIL worker %d round %d: %s (got %ld, want %ld)\n", at.worker, at.round, what, got, want);
}

// A check that carries only its text (the registry's checks).
void check(bool ok, const where& at, const std::string& what) {
    g_checks.fetch_add(1, std::memory_order_relaxed);
    if (ok) return;
    if (g_failures.fetch_add(1) < 30) std::fprintf(stderr, "FAIL worker %d round %d: %s\n", at.worker, at.round, what.c_str());
}

std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// ---- kernels ----

QUVCU_KERNEL void affine_kf(int* x, int n, int a, int b) {
    const int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = i0; i < n; i += stride) x[i] = a * x[i] + b;
}

QUVCU_KERNEL void scale_mirrored_kf(cuarray<float>* a, float k) {
    const int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = i0; i < a->length; i += stride) a->data[i] = a->data[i] * k;
}

QUVCU_KERNEL void bump_ragged_kf(curarray<int>* r, int k) {
    const int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = i0; i < r->narrays; i += stride)
        for (int j = 0; j < r->lengths[i]; ++j) r->devarrays[i][j] += k + j;
}

// Each block's sum through dynamic shared memory, and its count of positive elements from a
// __syncthreads_count: every device thread of a block runs on a fiber of its worker.
QUVCU_KERNEL void block_sums_kf(const int* x, int n, int* sums, int* positives) {
    QUVCU_DYNAMIC_SHARED(int, s);
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int v = i < n ? x[i] : 0;
    s[threadIdx.x] = v;
    const int pos = __syncthreads_count(v > 0);
    if (threadIdx.x == 0) {
        int t = 0;
        for (unsigned k = 0; k < blockDim.x; ++k) t += s[k];
        sums[blockIdx.x] = t;
        positives[blockIdx.x] = pos;
    }
}

// ---- host models ----

// ---- device helpers ----

using dops::download;
using dops::upload;

struct grid {
    int blocks, threads;
};

class worker {
public:
    worker(int id, int rounds) : id_(id), rounds_(rounds) {}

    void run() {
        for (int r = 0; r < rounds_; ++r) {
            at_ = {id_, r};
            rng_.seed(static_cast<std::uint32_t>(id_) * 7919u + static_cast<std::uint32_t>(r));
            dev_ = (id_ + r) % 2;
            check(cudaSetDevice(dev_) == cudaSuccess, at_, "cudaSetDevice");
            // One thread switches the grids between serial and parallel runs while the
            // others compute: results may not depend on the number of workers.
            if (id_ == 0 && r % 16 == 15) host::set_num_threads((r / 16) % 2 == 0 ? 1 : workers);
            if (r % 5 == 4) {
                g_fault_rounds.fetch_add(1, std::memory_order_relaxed);
                fault_round(r / 5);
                host::clear_faults();
                (void)cudaGetLastError();
            } else {
                integer_buffers();
                block_sums();
                random_fill();
                set_and_reduce();
                mirrored();
                ragged();
                cudaError_t e = cudaGetLastError();
                check(e == cudaSuccess, at_, "no runtime error left by a fault-free round", e, 0);
            }
            int d = -1;
            cudaGetDevice(&d);
            check(d == dev_, at_, "current device unchanged by the round", d, dev_);
        }
    }

    static inline int workers = 2;

private:
    int id_, rounds_, dev_ = 0;
    where at_{0, 0};
    std::mt19937 rng_;

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    grid any_grid() { return {uniform(1, 12), uniform(1, 160)}; }

    // Copies, a user kernel and the int reductions.
    void integer_buffers() {
        const int n = uniform(1, 4000);
        std::vector<int> x(static_cast<std::size_t>(n));
        for (int& v : x) v = uniform(-1000, 1000);
        const int a = uniform(-3, 3), b = uniform(-50, 50);
        int* d = upload(x);
        int* e = nullptr;
        check(d != nullptr && cudaMalloc(&e, x.size() * sizeof(int)) == cudaSuccess, at_, "int buffers");
        if (d == nullptr || e == nullptr) {
            cudaFree(d);
            cudaFree(e);
            return;
        }
        grid g = any_grid();
        launch(affine_kf, g.blocks, g.threads, d, n, a, b);
        check(cudaGetLastError() == cudaSuccess, at_, "affine launch");
        check(cudaMemcpy(e, d, x.size() * sizeof(int), cudaMemcpyDeviceToDevice) == cudaSuccess, at_, "d2d copy");
        long sum = 0;
        for (int& v : x) {
            v = a * v + b;
            sum += v;
        }
        check(download(e, x.size()) == x, at_, "kernel result copied device to device");
        const int total = dbuff_sum(e, n);
        check(total == sum, at_, "int sum", total, sum);
        int mn = 1, mx = -1;
        dbuff_minmax(e, n, &mn, &mx);
        check(mn == *std::min_element(x.begin(), x.end()), at_, "int min", mn);
        check(mx == *std::max_element(x.begin(), x.end()), at_, "int max", mx);
        check(cudaFree(d) == cudaSuccess && cudaFree(e) == cudaSuccess, at_, "free int buffers");
    }

    // A kernel with barriers and dynamic shared memory, one block per `threads` elements.
    void block_sums() {
        const int n = uniform(1, 3000), threads = uniform(1, 160);
        const int blocks = (n + threads - 1) / threads;
        std::vector<int> x(static_cast<std::size_t>(n));
        for (int& v : x) v = uniform(-100, 100);
        std::vector<int> sums(static_cast<std::size_t>(blocks)), positives(sums.size());
        for (int i = 0; i < n; ++i) {
            sums[static_cast<std::size_t>(i / threads)] += x[static_cast<std::size_t>(i)];
            positives[static_cast<std::size_t>(i / threads)] += x[static_cast<std::size_t>(i)] > 0;
        }
        int* d = upload(x);
        int *ds = nullptr, *dp = nullptr;
        check(d != nullptr && cudaMalloc(&ds, sums.size() * sizeof(int)) == cudaSuccess &&
                  cudaMalloc(&dp, sums.size() * sizeof(int)) == cudaSuccess,
              at_, "block sum buffers");
        if (d != nullptr && ds != nullptr && dp != nullptr) {
            launch(block_sums_kf, dim3(static_cast<unsigned>(blocks)), dim3(static_cast<unsigned>(threads)),
                   static_cast<std::size_t>(threads) * sizeof(int), d, n, ds, dp);
            check(cudaGetLastError() == cudaSuccess, at_, "block sums launch");
            check(download(ds, sums.size()) == sums, at_, "block sums");
            check(download(dp, sums.size()) == positives, at_, "block counts of positive elements");
        }
        cudaFree(d);
        cudaFree(ds);
        cudaFree(dp);
    }

    // The three random fills against the model, then the float reductions of the result.
    void random_fill() {
        const int n = uniform(1, 6000), kind = uniform(0, 2);
        grid g = any_grid();
        const int P = g.blocks * g.threads;
        float* d = nullptr;
        check(cudaMalloc(&d, static_cast<std::size_t>(n) * sizeof(float)) == cudaSuccess, at_, "fill buffer");
        if (d == nullptr) return;
        std::vector<float> want;
        bool seed_ok = true;
        if (kind == 2) {
            long seed = uniform(0, 1 << 30), model_seed = seed;
            want = model_fill<long>(n, &model_seed, P, detail::dpr64_step, dpr64_randf);
            dbuff_rand_dpr64(d, n, &seed, g.blocks, g.threads);
            seed_ok = seed == model_seed;
        } else {
            int seed = uniform(0, 1 << 28), model_seed = seed;
            want = model_fill<int>(n, &model_seed, P, detail::dpr32_step, kind == 0 ? dpr32_randf : dpr32_randnf);
            if (kind == 0) {
                dbuff_rand_dpr32(d, n, &seed, g.blocks, g.threads);
            } else {
                dbuff_rand_dpr32n(d, n, &seed, g.blocks, g.threads);
            }
            seed_ok = seed == model_seed;
        }
        check(seed_ok, at_, "fill writes back the last thread seed", kind);
        std::vector<float> got = download(d, static_cast<std::size_t>(n));
        bool same = got.size() == want.size();
        for (std::size_t i = 0; same && i < got.size(); ++i) same = bits(got[i]) == bits(want[i]);
        check(same, at_, "fill elements bit for bit", kind);
        check(bits(dbuff_sum(d, n)) == bits(qtest::model_sum(want)), at_, "float sum bit for bit");
        float mn = -1, mx = -1;
        dbuff_minmax(d, n, &mn, &mx);
        check(mn == *std::min_element(want.begin(), want.end()), at_, "float min");
        check(mx == *std::max_element(want.begin(), want.end()), at_, "float max");
        check(cudaFree(d) == cudaSuccess, at_, "free fill buffer");
    }

    // dbuff_setall and the double reductions (integer values: every sum is exact).
    void set_and_reduce() {
        const int n = uniform(1, 5000);
        const double v = uniform(-100, 100);
        grid g = any_grid();
        double* d = nullptr;
        check(cudaMalloc(&d, static_cast<std::size_t>(n) * sizeof(double)) == cudaSuccess, at_, "setall buffer");
        if (d == nullptr) return;
        dbuff_setall(d, n, v, g.blocks, g.threads);
        std::vector<double> got = download(d, static_cast<std::size_t>(n));
        check(got == std::vector<double>(static_cast<std::size_t>(n), v), at_, "setall elements");
        const double total = dbuff_sum(d, n);
        check(total == v * n, at_, "double sum", static_cast<long>(total), static_cast<long>(v * n));
        double mn = 0.5, mx = 0.5;
        dbuff_minmax(d, n, &mn, &mx);
        check(mn == v && mx == v, at_, "double min and max");
        check(cudaFree(d) == cudaSuccess, at_, "free setall buffer");
    }

    // A mirrored array: build, change on the device, pull back, update in place, rebuild,
    // release.
    void mirrored() {
        const int n = uniform(0, 300);
        cuarray<float> xs;
        xs.resize(n);
        for (int i = 0; i < n; ++i) xs.data[i] = static_cast<float>((i * 7 + id_) % 97);
        cuarray<float>* d = nullptr;
        check(xs.device_send(&d) == 1 && d != nullptr, at_, "device_send builds the copy");
        if (d == nullptr) return;
        grid g = any_grid();
        launch(scale_mirrored_kf, g.blocks, g.threads, d, 2.0f);
        std::vector<float> want(xs.data, xs.data + n);
        for (float& v : want) v *= 2.0f;
        check(mirrored_elements(d) == want, at_, "kernel scaled the device copy");
        check(xs.device_pull(&d) == 1 && std::vector<float>(xs.data, xs.data + n) == want, at_, "device_pull");
        for (int i = 0; i < n; ++i) xs.data[i] += 1.0f;
        check(xs.device_send(&d) == 1, at_, "device_send updates in place");
        check(mirrored_elements(d) == std::vector<float>(xs.data, xs.data + n), at_, "updated copy");
        xs.resize(n + 1 + uniform(0, 3));
        check(xs.device_send(&d) == 1, at_, "device_send rebuilds for a new length");
        check(mirrored_elements(d) == std::vector<float>(xs.data, xs.data + xs.length), at_, "rebuilt copy");
        xs.device_free(&d);
        check(d == nullptr, at_, "device_free clears the handle");
    }

    // A ragged array: build, kernel, pull, resize, push from the other device, delete.
    void ragged() {
        const int k = uniform(1, 6);
        curarray<int> a;
        curarray_host_new(&a, dev_, k);
        std::vector<std::vector<int>> want(static_cast<std::size_t>(k));
        auto fill = [&](int j, int len) {
            curarray_resize_array(&a, j, len);
            std::vector<int>& w = want[static_cast<std::size_t>(j)];
            w.resize(static_cast<std::size_t>(len));
            for (int i = 0; i < len; ++i) a.hostarrays[j][i] = w[static_cast<std::size_t>(i)] = id_ * 1000 + j * 10 + i;
        };
        for (int j = 0; j < k; ++j) fill(j, uniform(0, 40));
        auto bumped = [&](int by) {
            for (auto& sub : want)
                for (std::size_t i = 0; i < sub.size(); ++i) sub[i] += by + static_cast<int>(i);
        };
        auto host_state = [&] {
            std::vector<std::vector<int>> h(static_cast<std::size_t>(a.narrays));
            for (int j = 0; j < a.narrays; ++j)
                if (a.hostarrays[j] != nullptr)
                    h[static_cast<std::size_t>(j)].assign(a.hostarrays[j], a.hostarrays[j] + a.lengths[j]);
            return h;
        };
        check(curarray_device_new(&a) == 1 && a.devptr != nullptr && a.device == dev_, at_, "curarray_device_new");
        if (a.devptr == nullptr) return;
        grid g = any_grid();
        launch(bump_ragged_kf, g.blocks, g.threads, a.devptr, 7);
        bumped(7);
        check(curarray_pull(&a) == 1 && host_state() == want, at_, "pull after a kernel");
        fill(uniform(0, k - 1), uniform(0, 60));
        // Push and pull called from the other device run on the array's device and restore
        // the caller's; the kernel runs on the array's device.
        const int other = 1 - dev_;
        auto on_other = [&](const char* what, int (*op)(curarray<int>*)) {
            check(cudaSetDevice(other) == cudaSuccess, at_, "switch to the other device");
            check(op(&a) == 1, at_, what);
            int cur = -1;
            cudaGetDevice(&cur);
            check(cur == other, at_, "the caller's device is restored", cur, other);
            check(cudaSetDevice(dev_) == cudaSuccess, at_, "switch back");
        };
        on_other("push from the other device", curarray_push<int>);
        launch(bump_ragged_kf, g.blocks, g.threads, a.devptr, -3);
        bumped(-3);
        on_other("pull from the other device", curarray_pull<int>);
        check(host_state() == want, at_, "pull after a push and a kernel");
        check(curarray_device_delete(&a) == 1 && a.devptr == nullptr && a.device == -1, at_, "curarray_device_delete");
    }

    // The device-touching operations of the registry that may run beside other threads.
    static const std::vector<const dops::entry*>& operations() {
        static const std::vector<const dops::entry*> ops = [] {
            std::vector<const dops::entry*> v;
            for (const dops::entry& e : dops::registry())
                if (e.concurrent) v.push_back(&e);
            return v;
        }();
        return ops;
    }

    // One operation of the registry, sized and gridded at random: a run without a fault
    // counts its runtime calls of each kind and is checked; then one of those calls, picked
    // at random, fails in a second run, which must give the documented failure; a third run
    // must succeed again.
    void operation_round(const dops::entry& e) {
        const int len = uniform(200, 3000);
        const grid g = any_grid();
        dops::instance in = e.make({len, g.blocks, g.threads});
        const std::string name = e.name + ": ";
        dops::sink = [&](bool ok, const std::string& what) { check(ok, at_, name + what); };
        const host::op kinds[] = {host::op::malloc, host::op::memcpy, host::op::launch};
        long calls[3] = {0, 0, 0};
        auto clean_run = [&](bool count) {
            in.prepare();
            long before[3];
            for (int i = 0; i < 3; ++i) before[i] = host::call_count(kinds[i]);
            const int status = in.run();
            for (int i = 0; i < 3 && count; ++i) calls[i] = host::call_count(kinds[i]) - before[i];
            in.succeeded({status, nullptr, -1});
            in.cleanup();
            check(cudaGetLastError() == cudaSuccess, at_, name + "no error left by a run without a fault");
        };
        clean_run(true);
        const long total = calls[0] + calls[1] + calls[2];
        if (total > 0) {
            long pick = uniform(1, static_cast<int>(total));
            int kind = 0;
            while (pick > calls[kind]) pick -= calls[kind++];
            in.prepare();
            const long before = host::call_count(kinds[kind]);
            host::fail_nth(kinds[kind], pick);
            const int status = in.run();
            host::clear_faults();
            check(host::call_count(kinds[kind]) - before >= pick, at_, name + "the failing call is reached");
            in.failed({status, nullptr, -1}, {false, kinds[kind], pick});
            in.cleanup();
            (void)cudaGetLastError();
            clean_run(false);
        }
        dops::sink = nullptr;
    }

    // Arms one fault on this thread and checks the documented failure: one operation of the
    // registry, or a user kernel's launch.
    void fault_round(int n) {
        const std::vector<const dops::entry*>& ops = operations();
        const std::size_t which = static_cast<std::size_t>(n + id_) % (ops.size() + 1);
        if (which < ops.size()) {
            operation_round(*ops[which]);
            return;
        }
        // A user kernel's failed launch: not run, error reported once.
        const int len = uniform(200, 3000);
        std::vector<int> x(static_cast<std::size_t>(len), 1);
        int* d = upload(x);
        host::fail_nth(host::op::launch, 1);
        launch(affine_kf, 4, 32, d, len, 2, 1);
        cudaError_t e = cudaGetLastError();
        check(e == cudaErrorLaunchFailure, at_, "failed launch reports", e, cudaErrorLaunchFailure);
        check(download(d, x.size()) == x, at_, "failed launch runs nothing");
        launch(affine_kf, 4, 32, d, len, 2, 1);
        check(cudaGetLastError() == cudaSuccess, at_, "next launch runs");
        check(download(d, x.size()) == std::vector<int>(x.size(), 3), at_, "next launch result");
        cudaFree(d);
    }
};

int arg_or(int argc, char** argv, int i, int fallback) {
    if (argc <= i) return fallback;
    int v = std::atoi(argv[i]);
    return v > 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int nthreads = arg_or(argc, argv, 1, 8);
    const int rounds = arg_or(argc, argv, 2, 200);
    worker::workers = arg_or(argc, argv, 3, 2);
    if (!host::environment_flag("QUVCUDA_STRESS_VERBOSE", false) && std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "cannot silence standard output\n");
        return 2;
    }
    host::set_device_count(2);
    host::set_num_threads(worker::workers);
    const std::size_t live_before = host::live_allocations();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < nthreads; ++w) threads.emplace_back([w, rounds] { worker(w, rounds).run(); });
    for (std::thread& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t live_after = host::live_allocations();
    if (live_after != live_before) {
        std::fprintf(stderr, "FAIL: %zu device allocation(s) (%zu bytes) live at the end\n", live_after - live_before,
                     host::live_bytes());
        g_failures.fetch_add(1);
    }
    std::fprintf(stderr,
                 "stress: %d threads x %d rounds (%ld with a fault), %d workers per grid: %ld checks, %ld failed, "
                 "%.2f s\n",
                 nthreads, rounds, g_fault_rounds.load(), worker::workers, g_checks.load(), g_failures.load(), secs);
    return g_failures.load() == 0 ? 0 : 1;
}
