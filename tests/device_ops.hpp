// SPDX-License-Identifier: Apache-2.0
// The registry of the library's device-touching operations (host backend): one entry per
// operation and variant, with what the fault sweep (tests/test_dops.cu), the sticky sweep
// (tests/test_sticky.cu) and the stress program (tests/stress/stress.cu) need to run it and
// to check its documented result, with and without a failure. All three iterate this table,
// so an operation added here is swept by each of them; Registry.CoversEveryDeviceOperation-
// TheLibraryNames (test_dops) fails while an operation the library declares has no entry.
// No test framework is needed: the checks go to a sink that each user sets (a GoogleTest
// failure, the stress counter).
//
// Adding an operation: a function that returns its entry (as sum_entry or mirrored_entry
// do), pushed in registry(): the state an instance builds in prepare() and releases in
// cleanup(), the call in run(), the documented result of a failed call (failure::sticky
// false, the kind and number of the call) or of a poisoned device (sticky) in failed(), and
// of a run without a fault in succeeded(); its failure points; and calls() naming the
// library function, element type and error-line name.
#pragma once

#include <quvcuda/quvcuda.hpp>

#include "reduction_model.hpp"

#if !QUVCUDA_BACKEND_CUDA

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

namespace qtest::dops {

namespace host = quvcuda::host;

// The failure made to happen while the operation ran: the k-th call of kind `op` failed, or
// (sticky) the device was poisoned before the operation (k = 0) or by its k-th launch.
struct failure {
    bool sticky;
    host::op op;
    long k;
};

// What the operation gave: the status its run returned, what it printed (null where the
// caller could not capture it) and how many runtime errors it counted (-1: not counted).
struct outcome {
    int status = 0;
    const std::string* out = nullptr;
    long reported = -1;
};

// Sizes and grid the users choose for the buffers.
struct shape {
    int n;
    int blocks;
    int threads;
};

// One run of an operation on state of its own: prepare() builds fresh state (no fault is
// armed yet), run() calls the operation, then failed() or succeeded() check the documented
// result and cleanup() releases the state. `hold` keeps what the instance needs for its
// lifetime (a working directory, say).
struct instance {
    std::function<void()> prepare = [] {};
    std::function<int()> run;
    std::function<void(const outcome&, const failure&)> failed;
    std::function<void(const outcome&)> succeeded;
    std::function<void()> cleanup = [] {};
    std::shared_ptr<void> hold;
};

// A number of failure points: exactly n, or (at_least) n or more.
struct points {
    int n;
    bool at_least = false;
};

// What an entry runs: the library function, its element type ("" for a plain function) and
// the operation its error lines name ("" when it prints none of the form
// "quvcu::<operation> error: <text>").
struct operation {
    std::string function;
    std::string type;
    std::string line;
};

struct entry {
    std::string name;                          // unique; letters, digits and '_'
    std::function<instance(const shape&)> make;
    points faults;                             // call failure points (the same at the sweeps' shapes)
    points sticky;                             // sticky failure points (k = 0 included)
    bool concurrent = true;                    // may run beside other threads (stress)
    int workers = 0;                           // the sweeps' worker count (0: default)
    operation op = {};                         // set by calls()
};

inline entry calls(entry e, operation op) {
    e.op = std::move(op);
    return e;
}

// ---- checks ----

// Set by each user on its thread: receives every check with what it is about.
inline thread_local std::function<void(bool, const std::string&)> sink;

inline void expect(bool ok, const std::string& what) {
    if (!sink) {
        std::fprintf(stderr, "device_ops.hpp: a check with no sink set on this thread: %s\n", what.c_str());
        std::abort();
    }
    sink(ok, what);
}

inline const std::string& sticky_text() {
    static const std::string t = "an illegal memory access was encountered";
    return t;
}

// Whether text is exactly "quvcu::<op> error: <text>\n" for one of ops, the text made of
// letters, spaces and hyphens (the runtime's error texts).
inline bool is_error_line(const std::string& text, std::initializer_list<std::string> ops) {
    for (const std::string& op : ops) {
        const std::string head = "quvcu::" + op + " error: ";
        if (text.size() <= head.size() + 1 || text.compare(0, head.size(), head) != 0 || text.back() != '\n') continue;
        bool plain = true;
        for (std::size_t k = head.size(); k + 1 < text.size(); ++k) {
            const char c = text[k];
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-');
        }
        if (plain) return true;
    }
    return false;
}

// The output is the operation's one error line, counted once.
inline void one_error_line(const outcome& r, const std::string& op) {
    if (r.out != nullptr) expect(is_error_line(*r.out, {op}), "one error line of " + op + ": " + *r.out);
    if (r.reported >= 0) expect(r.reported == 1, "the failure counted once: " + std::to_string(r.reported));
}

inline bool printed(const outcome& r, const std::string& text) {
    return r.out == nullptr || r.out->find(text) != std::string::npos;
}

inline void says(const outcome& r, const std::string& text) {
    expect(printed(r, text), "printed \"" + text + "\": " + (r.out ? *r.out : std::string()));
}

inline void quiet(const outcome& r) {
    if (r.out != nullptr) expect(r.out->empty(), "nothing printed: " + *r.out);
    if (r.reported >= 0) expect(r.reported == 0, "no runtime error counted");
}

inline std::string status_is(int s) { return "status " + std::to_string(s); }

template <class T>
std::uint64_t bit_pattern(T v) {
    std::uint64_t u = 0;
    std::memcpy(&u, &v, sizeof v);
    return u;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bit_pattern(a[i]) != bit_pattern(b[i])) return false;
    return true;
}

// ---- device helpers ----

template <class T>
T* upload(const std::vector<T>& h) {
    T* d = nullptr;
    if (cudaMalloc(&d, h.size() * sizeof(T) > 0 ? h.size() * sizeof(T) : 1) != cudaSuccess) return nullptr;
    if (!h.empty() && cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaFree(d);
        return nullptr;
    }
    return d;
}

// The elements at d; empty when they cannot be read.
template <class T>
std::vector<T> download(const T* d, std::size_t n) {
    std::vector<T> h(n);
    if (n > 0 && cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) h.clear();
    return h;
}

template <class T>
std::vector<T> sample_values(int n) {
    std::vector<T> v(static_cast<std::size_t>(n));
    int s = n;
    for (T& x : v) x = static_cast<T>(quvcuda::dpr32_randf(&s) * 200.0f - 50.0f);
    return v;
}

// The random fills as documented: thread seeds chained from the caller's seed by
// s = step(s + j + 1); element i is value (i div P) + 1 of thread (i mod P).
template <class S>
std::vector<float> model_fill(int N, S* seed, int P, S (*step)(S), float (*gen)(S*)) {
    using U = std::make_unsigned_t<S>;
    std::vector<S> seeds(static_cast<std::size_t>(P));
    S s = *seed;
    for (int j = 0; j < P; ++j) {
        s = step(static_cast<S>(static_cast<U>(s) + static_cast<U>(j) + U(1)));
        seeds[static_cast<std::size_t>(j)] = s;
    }
    *seed = s;
    std::vector<float> out(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) out[static_cast<std::size_t>(i)] = gen(&seeds[static_cast<std::size_t>(i % P)]);
    return out;
}

template <class T>
const char* type_name() {
    if constexpr (std::is_same_v<T, float>) return "float";
    if constexpr (std::is_same_v<T, double>) return "double";
    return "int";
}

// ---- buffer operations ----

// A device buffer of sample values, rebuilt by each prepare().
template <class T>
struct buffer_state {
    std::vector<T> v;
    T* d = nullptr;
    void prepare(int n) {
        v = sample_values<T>(n);
        d = upload(v);
        expect(d != nullptr, "the buffer is made");
    }
    void cleanup() {
        cudaFree(d);  // refused on a poisoned device: the reset destroys it
        d = nullptr;
    }
    bool unchanged() const { return download(d, v.size()) == v; }
};

template <class T>
entry sum_entry() {
    return calls({std::string("dbuff_sum_") + type_name<T>(),
            [](const shape& sh) {
                auto st = std::make_shared<buffer_state<T>>();
                auto result = std::make_shared<T>(1);
                instance in;
                in.prepare = [=] { st->prepare(sh.n); };
                in.run = [=] {
                    *result = quvcuda::dbuff_sum(st->d, sh.n);
                    return *result == T(0) ? 0 : 1;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    expect(*result == T(0), "the sum of a failed run is 0");
                    if (f.sticky) says(r, "quvcu::dbuff_sum error: ");
                    else one_error_line(r, "dbuff_sum");
                };
                in.succeeded = [=](const outcome& r) {
                    expect(bit_pattern(*result) == bit_pattern(model_sum(st->v)), "the sum is the model's, bit for bit");
                    quiet(r);
                };
                in.cleanup = [=] { st->cleanup(); };
                return in;
            },
            {3},  // partials, launch, copy back
            {2}}, {"dbuff_sum", type_name<T>(), "dbuff_sum"});
}

template <class T>
entry minmax_entry() {
    return calls({std::string("dbuff_minmax_") + type_name<T>(),
            [](const shape& sh) {
                auto st = std::make_shared<buffer_state<T>>();
                auto mm = std::make_shared<std::pair<T, T>>();
                instance in;
                in.prepare = [=] {
                    st->prepare(sh.n);
                    *mm = {T(1), T(1)};
                };
                in.run = [=] {
                    quvcuda::dbuff_minmax(st->d, sh.n, &mm->first, &mm->second);
                    return mm->first == T(0) && mm->second == T(0) ? 0 : 1;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    expect(mm->first == T(0) && mm->second == T(0), "a failed min/max stores 0 in both");
                    if (f.sticky) says(r, "quvcu::dbuff_minmax error: ");
                    else one_error_line(r, "dbuff_minmax");
                };
                in.succeeded = [=](const outcome& r) {
                    expect(mm->first == *std::min_element(st->v.begin(), st->v.end()), "the minimum");
                    expect(mm->second == *std::max_element(st->v.begin(), st->v.end()), "the maximum");
                    quiet(r);
                };
                in.cleanup = [=] { st->cleanup(); };
                return in;
            },
            {5},  // two partial arrays, launch, two copies back
            {2}}, {"dbuff_minmax", type_name<T>(), "dbuff_minmax"});
}

template <class T>
entry setall_entry() {
    return calls({std::string("dbuff_setall_") + type_name<T>(),
            [](const shape& sh) {
                auto st = std::make_shared<buffer_state<T>>();
                instance in;
                in.prepare = [=] { st->prepare(sh.n); };
                in.run = [=] {
                    quvcuda::dbuff_setall(st->d, sh.n, T(3), sh.blocks, sh.threads);
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    if (f.sticky) {
                        says(r, "quvcu::dbuff_setall error: ");
                        return;
                    }
                    one_error_line(r, "dbuff_setall");
                    expect(st->unchanged(), "a refused setall leaves the buffer");
                };
                in.succeeded = [=](const outcome& r) {
                    expect(download(st->d, st->v.size()) == std::vector<T>(st->v.size(), T(3)), "every element set");
                    quiet(r);
                };
                in.cleanup = [=] { st->cleanup(); };
                return in;
            },
            {1},  // the launch
            {2}}, {"dbuff_setall", type_name<T>(), "dbuff_setall"});
}

// dbuff_rand_dpr32, dbuff_rand_dpr32n (whose error line names dbuff_rand_dpr32) and
// dbuff_rand_dpr64: the seed array, the launch that derives the thread seeds, the fill's
// launch. Up to the seed launch the seed stays; the fill's launch is reached with the seed
// already moved on, as documented.
template <class S>
entry fill_entry(const char* name, const char* line, void (*fill)(float*, int, S*, int, int), S (*step)(S),
                 float (*gen)(S*)) {
    return calls({name,
            [=](const shape& sh) {
                auto st = std::make_shared<buffer_state<float>>();
                auto seed = std::make_shared<S>(15);
                instance in;
                in.prepare = [=] {
                    st->prepare(sh.n);
                    *seed = 15;
                };
                in.run = [=] {
                    fill(st->d, sh.n, seed.get(), sh.blocks, sh.threads);
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    if (f.sticky) {
                        says(r, std::string("quvcu::") + line + " error: ");
                        return;
                    }
                    one_error_line(r, line);
                    expect(st->unchanged(), "nothing filled");
                    S moved = 15;
                    model_fill<S>(0, &moved, sh.blocks * sh.threads, step, gen);
                    const bool at_fill = f.op == host::op::launch && f.k == 2;
                    expect(*seed == (at_fill ? moved : S(15)),
                           at_fill ? "the seed moved on before the fill's launch" : "the seed kept");
                };
                in.succeeded = [=](const outcome& r) {
                    S want = 15;
                    const std::vector<float> model = model_fill<S>(sh.n, &want, sh.blocks * sh.threads, step, gen);
                    expect(same_bits(download(st->d, st->v.size()), model), "the fill's elements, bit for bit");
                    expect(*seed == want, "the last thread seed written back");
                    quiet(r);
                };
                in.cleanup = [=] { st->cleanup(); };
                return in;
            },
            {3},
            {3}}, {name, "", line});
}

// ---- mirrored arrays ----

template <class T>
std::vector<T> mirrored_elements(quvcuda::cuarray<T>* d) {
    quvcuda::detail::cuarray_image<T> img{0, nullptr};
    if (d == nullptr || cudaMemcpy(&img, d, sizeof img, cudaMemcpyDeviceToHost) != cudaSuccess) return {T(-1)};
    return download(img.data, static_cast<std::size_t>(img.length > 0 ? img.length : 0));
}

template <class T>
std::vector<T> host_elements(const quvcuda::cuarray<T>& a) {
    return a.data ? std::vector<T>(a.data, a.data + (a.length > 0 ? a.length : 0)) : std::vector<T>{};
}

// n elements base, base + 3, ...; for n = 0 an empty array (no element block).
template <class T>
void assign(quvcuda::cuarray<T>& a, int n, int base) {
    if (n == 0) {
        a = quvcuda::cuarray<T>();
        return;
    }
    a.resize(n);
    for (int i = 0; i < n; ++i) a.data[i] = static_cast<T>(base + 3 * i);
}

// Each row: the step, the device copy before it (none, one of the same length, one of
// another length), the host array's length and the failure points.
enum class mirrored_step { send, overwrite, pull, release };
enum class before { none, same_length, other_length };

template <class T>
entry mirrored_entry(const char* name, mirrored_step step, before b, int length, points faults) {
    const char* const functions[] = {"device_send", "_device_send_overwrite", "device_pull", "device_free"};
    const std::string function = functions[static_cast<int>(step)];
    return calls({std::string("cuarray_") + type_name<T>() + "_" + name,
            [=](const shape&) {
                struct state {
                    quvcuda::cuarray<T> a;
                    quvcuda::cuarray<T>* h = nullptr;
                    quvcuda::cuarray<T>* before_h = nullptr;
                    std::vector<T> host0, device0;
                };
                auto st = std::make_shared<state>();
                instance in;
                in.prepare = [=] {
                    st->h = nullptr;
                    if (b != before::none) {
                        quvcuda::cuarray<T> old;
                        // The device copy a pull reads has 10 elements.
                        const int same = step == mirrored_step::pull ? 10 : length;
                        assign(old, b == before::same_length ? same : 7, 100);
                        expect(old.device_send(&st->h) == 1, "the device copy beforehand");
                    }
                    assign(st->a, length, 1);
                    st->before_h = st->h;
                    st->host0 = host_elements(st->a);
                    st->device0 = b == before::none ? std::vector<T>{} : mirrored_elements(st->h);
                };
                in.run = [=] {
                    switch (step) {
                        case mirrored_step::send: return st->a.device_send(&st->h);
                        case mirrored_step::overwrite: return st->a._device_send_overwrite(&st->h);
                        case mirrored_step::pull: return st->a.device_pull(&st->h);
                        case mirrored_step::release:
                            st->a.device_free(&st->h);
                            return st->h == st->before_h ? -1 : 1;  // an unreadable copy keeps its handle
                    }
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    const int s = r.status;
                    expect(s < 0, "a failure gives a negative status: " + status_is(s));
                    if (f.sticky) return;
                    switch (step) {
                        case mirrored_step::send:
                        case mirrored_step::overwrite:
                            expect(s >= -4, status_is(s));  // a failed runtime call never gives success
                            if (s == -2 || s == -4 || (s == -1 && b == before::none))
                                expect(st->h == nullptr, "no handle after " + status_is(s));
                            if (s == -3) expect(st->h != nullptr, "the handle holds the copy after -3");
                            if (b == before::none && length > 0) {
                                // A fresh build: the structure (-1), the element block (-2),
                                // writing the structure (-1), copying the elements (-3).
                                const int want = f.op == host::op::malloc ? -static_cast<int>(f.k) : f.k == 1 ? -1 : -3;
                                expect(s == want, status_is(s) + ", want " + std::to_string(want));
                            }
                            if (b == before::none && length == 0) expect(s == -4, status_is(s) + ", want -4");
                            break;
                        case mirrored_step::pull:
                            expect(s == -2 || s == -3, status_is(s));
                            expect(host_elements(st->a) == st->host0, "the host array unchanged");
                            expect(mirrored_elements(st->h) == st->device0, "the device copy unchanged");
                            break;
                        case mirrored_step::release:
                            expect(mirrored_elements(st->h) == st->device0, "the unreadable copy is kept whole");
                            break;
                    }
                    expect(cudaGetLastError() != cudaSuccess, "the failure is reported");
                };
                in.succeeded = [=](const outcome& r) {
                    expect(r.status == 1, status_is(r.status));
                    if (step == mirrored_step::release) {
                        expect(st->h == nullptr, "device_free clears the handle");
                    } else if (step == mirrored_step::pull) {
                        expect(host_elements(st->a) == st->device0, "the host array has the device's elements");
                    } else {
                        expect(mirrored_elements(st->h) == host_elements(st->a), "the device copy has the host's elements");
                    }
                    quiet(r);
                };
                in.cleanup = [=] {
                    st->a.device_free(&st->h);
                    st->h = nullptr;  // a reset destroys what the poisoned device kept
                };
                return in;
            },
            faults,
            {1}}, {function, type_name<T>(), ""});  // no launches: only the fault beforehand
}

// ---- ragged arrays ----

enum class ragged_step { make, push, pull, remove };

// Adds 0 to every element of a device copy: a kernel may run on the tables.
template <class T>
QUVCU_KERNEL void ragged_touch_kf(quvcuda::curarray<T>* dev) {
    const int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    for (int i = i0; i < dev->narrays; i += static_cast<int>(blockDim.x * gridDim.x))
        for (int j = 0; j < dev->lengths[i]; ++j) dev->devarrays[i][j] += T(0);
}

template <class T>
entry ragged_entry(const char* name, ragged_step step, points faults) {
    const char* const functions[] = {"curarray_device_new", "curarray_push", "curarray_pull", "curarray_device_delete"};
    const std::string function = functions[static_cast<int>(step)];
    return calls({std::string("curarray_") + type_name<T>() + "_" + name,
            [=](const shape&) {
                using quvcuda::curarray;
                auto a = std::make_shared<curarray<T>>();
                auto device0 = std::make_shared<std::vector<std::vector<T>>>();  // what a pull gives
                auto subs = [](curarray<T>& r) {
                    std::vector<std::vector<T>> h(static_cast<std::size_t>(r.narrays));
                    for (int j = 0; j < r.narrays; ++j)
                        if (r.hostarrays[j] != nullptr)
                            h[static_cast<std::size_t>(j)].assign(r.hostarrays[j], r.hostarrays[j] + r.lengths[j]);
                    return h;
                };
                // The device's tables and contents, read back; empty when they cannot be read.
                auto on_device = [](curarray<T>& r) {
                    std::vector<std::vector<T>> out;
                    quvcuda::detail::curarray_image<T> img{};
                    if (r.devptr == nullptr ||
                        cudaMemcpy(&img, r.devptr, sizeof img, cudaMemcpyDeviceToHost) != cudaSuccess)
                        return out;
                    const std::size_t n = static_cast<std::size_t>(img.narrays);
                    std::vector<int> len = download(img.lengths, n);
                    std::vector<T*> addr = download(img.devarrays, n);
                    if (len.size() != n || addr.size() != n) return out;
                    for (std::size_t j = 0; j < n; ++j) {
                        const std::string which = "sub-array " + std::to_string(j);
                        expect(addr[j] == r.devarrays[j], "the device table holds the host's record of " + which);
                        out.push_back(download(addr[j], static_cast<std::size_t>(len[j])));
                        expect(out.back().size() == static_cast<std::size_t>(len[j]), which + " readable");
                    }
                    return out;
                };
                instance in;
                in.prepare = [=] {
                    int dev = 0;
                    cudaGetDevice(&dev);
                    *a = curarray<T>();
                    quvcuda::curarray_host_new(a.get(), dev, 3);
                    quvcuda::curarray_resize_array(a.get(), 0, 4);
                    quvcuda::curarray_resize_array(a.get(), 2, 2);
                    for (int j = 0; j < 3; ++j)
                        for (int i = 0; i < a->lengths[j]; ++i) a->hostarrays[j][i] = static_cast<T>(10 * j + i);
                    if (step != ragged_step::make)
                        expect(quvcuda::curarray_device_new(a.get()) == 1, "the device copy beforehand");
                    // Work for a push: a sub-array of a new length (which a pull gives the
                    // device's again), a new one (which a pull keeps).
                    *device0 = subs(*a);
                    quvcuda::curarray_resize_array(a.get(), 0, 5);
                    quvcuda::curarray_resize_array(a.get(), 1, 3);
                    (*device0)[1] = std::vector<T>(3, T(0));
                    if (step == ragged_step::pull)
                        for (int i = 0; i < a->lengths[0]; ++i) a->hostarrays[0][i] = T(-7);  // a pull restores
                };
                in.run = [=] {
                    switch (step) {
                        case ragged_step::make: return quvcuda::curarray_device_new(a.get());
                        case ragged_step::push: return quvcuda::curarray_push(a.get());
                        case ragged_step::pull: return quvcuda::curarray_pull(a.get());
                        case ragged_step::remove: return quvcuda::curarray_device_delete(a.get());
                    }
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    const int s = r.status;
                    expect(s < 0, "a failure gives a negative status: " + status_is(s));
                    if (f.sticky) {
                        if (step == ragged_step::push || step == ragged_step::pull) says(r, " :" + sticky_text());
                        return;
                    }
                    switch (step) {
                        case ragged_step::make: {
                            // -2: a device allocation failed; -3: a copy failed.
                            expect(s == (f.op == host::op::malloc ? -2 : -3), status_is(s));
                            bool cleared = a->devptr == nullptr && a->device == -1;
                            for (int j = 0; j < a->narrays; ++j) cleared = cleared && a->devarrays[j] == nullptr;
                            expect(cleared, "a failed build releases everything");
                            break;
                        }
                        case ragged_step::push: expect(s <= -2 && s >= -6, status_is(s)); break;
                        case ragged_step::pull: expect(s <= -2 && s >= -5, status_is(s)); break;
                        case ragged_step::remove: break;
                    }
                    // Whatever happened, the device tables describe blocks the host knows about,
                    // and a kernel may run on them.
                    const std::size_t read = on_device(*a).size();
                    if (a->devptr != nullptr && read == static_cast<std::size_t>(a->narrays)) {
                        quvcuda::launch(ragged_touch_kf<T>, 1, 1, a->devptr);
                        expect(cudaGetLastError() == cudaSuccess, "a kernel runs on the device copy");
                    }
                };
                in.succeeded = [=](const outcome& r) {
                    expect(r.status == 1, status_is(r.status));
                    switch (step) {
                        case ragged_step::make:
                        case ragged_step::push:
                            expect(on_device(*a) == subs(*a), "the device has the host's sub-arrays");
                            break;
                        case ragged_step::pull: expect(subs(*a) == *device0, "the host has the device's sub-arrays"); break;
                        case ragged_step::remove:
                            expect(a->devptr == nullptr && a->device == -1, "the device copy forgotten");
                            break;
                    }
                    quiet(r);
                };
                in.cleanup = [=] { *a = curarray<T>(); };  // releases what it can; a reset destroys the rest
                return in;
            },
            faults,
            {1}}, {function, type_name<T>(), ""});  // no launches: only the fault beforehand
}

// ---- self-tests that reach the device ----

// The self-tests print their own report: a failure shows in it and is counted (the self-test
// report program exits with 1 only through runtime_errors_reported, so every failure point
// of a self-test that reaches the device must print a counted line).
inline entry selftest_entry(const char* name, void (*selftest)(), std::string clean,
                            std::function<void(const std::string&)> failed_report, points faults, int workers = 0) {
    return calls({name,
            [=](const shape&) {
                instance in;
                in.run = [=] {
                    selftest();
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    if (f.sticky) {
                        says(r, sticky_text());
                        return;
                    }
                    if (r.reported >= 0) expect(r.reported >= 1, "the failure is counted for the report");
                    if (r.out != nullptr) {
                        expect(*r.out != clean, "the report shows the failure");
                        if (failed_report) failed_report(*r.out);
                    }
                };
                in.succeeded = [=](const outcome& r) {
                    if (r.out != nullptr) expect(*r.out == clean, "the report: " + *r.out);
                    if (r.reported >= 0) expect(r.reported == 0, "no runtime error counted");
                };
                return in;
            },
            faults,
            {2, true},
            true,
            workers}, {name, "", ""});
}

// test_cuarray_sum on {1, 2, 3}: reports a failed step and releases what it made.
inline entry cuarray_sum_selftest_entry() {
    return calls({"test_cuarray_sum",
            [](const shape&) {
                auto a = std::make_shared<quvcuda::cuarray<float>>();
                auto sum = std::make_shared<float>(-1);
                instance in;
                in.prepare = [=] {
                    a->resize(3);
                    for (int i = 0; i < 3; ++i) a->data[i] = static_cast<float>(i + 1);
                    *sum = -1;
                };
                in.run = [=] {
                    *sum = quvcuda::test_cuarray_sum(a.get());
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    if (f.sticky) {
                        says(r, sticky_text());
                        return;
                    }
                    says(r, "test_cuarray_sum Error: ");
                    if (r.reported >= 0) expect(r.reported >= 1, "the failure is counted for the report");
                    // The right sum comes out of a failed run only when the failure came after it.
                    expect(*sum == 0 || *sum == 6, "the sum of a failed run: " + std::to_string(*sum));
                };
                in.succeeded = [=](const outcome& r) {
                    expect(*sum == 6, "the sum: " + std::to_string(*sum));
                    if (r.out != nullptr) expect(*r.out == "error: res=1\n", "the report: " + *r.out);
                    if (r.reported >= 0) expect(r.reported == 0, "no runtime error counted");
                };
                return in;
            },
            {3 + 4 + 1},  // 3 allocations, 4 copies, 1 launch
            {2, true}}, {"test_cuarray_sum", "", ""});
}

// The random-fill self-test writes ./test_scripts/test_dbuff_rand_dpr32.bin: it runs in a
// directory of its own (so not beside other threads).
inline entry fill_selftest_entry() {
    return calls({"test_dbuff_rand_dpr32",
            [](const shape&) {
                namespace fs = std::filesystem;
                struct directory {
                    fs::path old, dir;
                    directory() : old(fs::current_path()) {
                        dir = fs::temp_directory_path() / ("quvcuda_fill_selftest_" + std::to_string(::getpid()));
                        fs::create_directories(dir / "test_scripts");
                        fs::current_path(dir);
                    }
                    ~directory() {
                        fs::current_path(old);
                        std::error_code ec;
                        fs::remove_all(dir, ec);
                    }
                };
                const fs::path file = "test_scripts/test_dbuff_rand_dpr32.bin";
                instance in;
                in.hold = std::make_shared<directory>();
                in.run = [] {
                    quvcuda::test_dbuff_rand_dpr32();
                    return 0;
                };
                in.failed = [=](const outcome& r, const failure& f) {
                    if (f.sticky) {
                        says(r, sticky_text());
                        return;
                    }
                    if (r.out != nullptr) {
                        // The last line is the one error line, of the self-test or of the fill.
                        const std::size_t at = r.out->rfind("quvcu::");
                        expect(at != std::string::npos &&
                                   is_error_line(r.out->substr(at), {"dbuff_rand_dpr32", "test_dbuff_rand_dpr32"}),
                               "the last line is the error line: " + *r.out);
                    }
                    if (r.reported >= 0) expect(r.reported == 1, "the failure counted once");
                    expect(!fs::exists(file), "no file is left");
                };
                in.succeeded = [=](const outcome& r) {
                    const std::uintmax_t record = 4 + 8 + 100000000ull;
                    std::error_code ec;
                    expect(fs::file_size(file, ec) == 2 * record, "two records written");
                    if (r.reported >= 0) expect(r.reported == 0, "no runtime error counted");
                };
                in.cleanup = [=] {
                    std::error_code ec;
                    fs::remove(file, ec);
                };
                return in;
            },
            {3 + 2 + 4},  // buffer and two seed arrays; two copies back; two fills of two launches
            {2, true},
            false}, {"test_dbuff_rand_dpr32", "", "test_dbuff_rand_dpr32"});
}

// ---- the registry ----

// Every device-touching operation of the library, in the variants the sweeps run.
inline const std::vector<entry>& registry() {
    static const std::vector<entry> table = [] {
        using quvcuda::dpr32_randf;
        using quvcuda::dpr32_randnf;
        using quvcuda::dpr64_randf;
        namespace d = quvcuda::detail;
        std::vector<entry> r;
        auto buffers = [&](auto tag) {
            using T = decltype(tag);
            r.push_back(sum_entry<T>());
            r.push_back(minmax_entry<T>());
            r.push_back(setall_entry<T>());
        };
        buffers(float{});
        buffers(double{});
        buffers(int{});
        // The normal fill's error lines name dbuff_rand_dpr32.
        r.push_back(fill_entry<int>("dbuff_rand_dpr32", "dbuff_rand_dpr32", quvcuda::dbuff_rand_dpr32, d::dpr32_step,
                                    dpr32_randf));
        r.push_back(fill_entry<int>("dbuff_rand_dpr32n", "dbuff_rand_dpr32", quvcuda::dbuff_rand_dpr32n, d::dpr32_step,
                                    dpr32_randnf));
        r.push_back(fill_entry<long>("dbuff_rand_dpr64", "dbuff_rand_dpr64", quvcuda::dbuff_rand_dpr64, d::dpr64_step,
                                     dpr64_randf));
        auto arrays = [&](auto tag) {
            using T = decltype(tag);
            const mirrored_step send = mirrored_step::send, overwrite = mirrored_step::overwrite;
            r.push_back(mirrored_entry<T>("device_send_fresh", send, before::none, 10, {4}));
            r.push_back(mirrored_entry<T>("device_send_update", send, before::same_length, 10, {2}));
            r.push_back(mirrored_entry<T>("device_send_rebuild", send, before::other_length, 10, {6}));
            r.push_back(mirrored_entry<T>("device_send_empty_fresh", send, before::none, 0, {2}));
            r.push_back(mirrored_entry<T>("device_send_empty_rebuild", send, before::other_length, 0, {2, true}));
            r.push_back(mirrored_entry<T>("device_send_overwrite_fresh", overwrite, before::none, 10, {4}));
            r.push_back(mirrored_entry<T>("device_send_overwrite_update", overwrite, before::same_length, 10, {5}));
            // A pull into an empty host array, one of another length, one of the device's length.
            r.push_back(mirrored_entry<T>("device_pull_into_empty", mirrored_step::pull, before::same_length, 0, {2}));
            r.push_back(mirrored_entry<T>("device_pull", mirrored_step::pull, before::same_length, 4, {2}));
            r.push_back(mirrored_entry<T>("device_pull_same_length", mirrored_step::pull, before::same_length, 10, {2}));
            r.push_back(mirrored_entry<T>("device_free", mirrored_step::release, before::same_length, 10, {1}));
            r.push_back(ragged_entry<T>("device_new", ragged_step::make, {6, true}));
            r.push_back(ragged_entry<T>("push", ragged_step::push, {6, true}));
            r.push_back(ragged_entry<T>("pull", ragged_step::pull, {4, true}));
            r.push_back(ragged_entry<T>("device_delete", ragged_step::remove, {0}));  // frees only
        };
        arrays(float{});
        arrays(int{});
        r.push_back(selftest_entry(
            "test_cuarray", quvcuda::test_cuarray, "q1.length=100\nerror: res=1\nsum of array: 4950\n",
            [](const std::string& out) {
                says(outcome{0, &out}, "test_cuarray_sum Error: ");
                const std::size_t at = out.rfind("sum of array");
                const std::string last = at == std::string::npos ? out : out.substr(at);
                // The right sum comes out of a failed run only when the failure came after it.
                expect(last == "sum of array: 0\n" || last == "sum of array: 4950\n", "the last line: " + last);
            },
            {3 + 4 + 1}));  // 3 allocations, 4 copies, 1 launch
        r.push_back(cuarray_sum_selftest_entry());
        // Hundreds of failure points: each run kept cheap with one worker.
        r.push_back(selftest_entry("test_quvcurarray1", quvcuda::test_quvcurarray1,
                                   "test_quvcurarray1:\n"
                                   "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
                                   "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n",
                                   nullptr, {600, true}, 1));
        r.push_back(fill_selftest_entry());
        return r;
    }();
    return table;
}

}  // namespace qtest::dops

#endif
