// SPDX-License-Identifier: Apache-2.0
// Must not compile: kernel parameters a GPU cannot take, in every launch form. Built only by
// the launch_refuses_* tests, which expect launch's one-line refusal, naming the parameter's
// position and the reason, in the compiler's output.
#include <quvcuda/device_buffer.hpp>
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcurarray.hpp>

#include <utility>
#include <vector>

struct user_table {
    int* rows;
};
template <>
struct quvcuda::is_host_owning<user_table> : std::true_type {};

struct params {
    float scale;
    int n;
};
// A copy constructor of its own: its copy is not the copy of its bytes.
struct counted {
    int n;
    counted(const counted& o) : n(o.n + 1) {}
    explicit counted(int v) : n(v) {}
};
template <std::size_t N>
struct block_of {
    char bytes[N];
};

#if QUVCUDA_CASE == 1
QUVCU_KERNEL void k(quvcuda::cuarray<float> a) { (void)a.length; }
void start() {
    quvcuda::cuarray<float> a;
    quvcuda::launch(k, 1, 1, a);
}
#elif QUVCUDA_CASE == 2
QUVCU_KERNEL void k(quvcuda::curarray<int> a) { (void)a.narrays; }
void start() {
    quvcuda::curarray<int> a;
    quvcuda::launch(k, 1, 1, std::move(a));
}
#elif QUVCUDA_CASE == 3
QUVCU_KERNEL void k(const user_table t) { (void)t.rows; }
void start() { quvcuda::launch(k, 1, 1, user_table{nullptr}); }
#elif QUVCUDA_CASE == 4
// On a GPU p would be the address of the caller's `p`, in host memory.
QUVCU_KERNEL void k(const params& p) { (void)p.n; }
void start() { quvcuda::launch(k, 1, 1, params{1.0f, 2}); }
#elif QUVCUDA_CASE == 5
QUVCU_KERNEL void k(float* out, const params& p) { out[0] = p.scale; }
void start() { quvcuda::launch(k, dim3(1), dim3(1), static_cast<float*>(nullptr), params{1.0f, 2}); }
#elif QUVCUDA_CASE == 6
QUVCU_KERNEL void k(float* out, int n, params&& p) { out[n] = p.scale; }
void start() { quvcuda::launch(k, dim3(1), dim3(1), 0, static_cast<float*>(nullptr), 0, params{1.0f, 2}); }
#elif QUVCUDA_CASE == 7
QUVCU_KERNEL void k(const params& p) { (void)p.n; }
void start() { quvcuda::launch<k>(1, 1, params{1.0f, 2}); }
#elif QUVCUDA_CASE == 8
QUVCU_KERNEL void k(float* out, std::vector<float> v) { out[0] = v[0]; }
void start() { quvcuda::launch<k>(dim3(1), dim3(1), static_cast<float*>(nullptr), std::vector<float>{1.0f}); }
#elif QUVCUDA_CASE == 9
QUVCU_KERNEL void k(int n, block_of<32764> b) { (void)b.bytes[n]; }
void start() { quvcuda::launch<k>(dim3(1), dim3(1), 0, 0, block_of<32764>{}); }
#elif QUVCUDA_CASE == 10
QUVCU_KERNEL void k(float* out, int n, counted c) { out[n] = static_cast<float>(c.n); }
void start() { quvcuda::launch(k, 1, 1, static_cast<float*>(nullptr), 0, counted(3)); }
#elif QUVCUDA_CASE == 11
QUVCU_KERNEL void k(block_of<32768> b) { (void)b.bytes[0]; }
void start() { quvcuda::launch(k, 1, 1, block_of<32768>{}); }
#elif QUVCUDA_CASE == 12
// A reference to a host-owning type is refused as a reference, the first reason.
QUVCU_KERNEL void k(int n, const quvcuda::cuarray<float>& a) { (void)a.data[n]; }
void start() {
    quvcuda::cuarray<float> a;
    quvcuda::launch<k>(dim3(1), dim3(1), 0, a);
}
#elif QUVCUDA_CASE == 13
// An owning device buffer by value: the kernel takes its data().
QUVCU_KERNEL void k(float* out, quvcuda::device_buffer<float> b) { out[0] = static_cast<float>(sizeof b); }
void start() {
    quvcuda::device_buffer<float> b;
    quvcuda::launch(k, 1, 1, static_cast<float*>(nullptr), std::move(b));
}
#elif QUVCUDA_CASE == 14
QUVCU_KERNEL void k(quvcuda::device_buffer<int> b) { (void)sizeof b; }
void start() { quvcuda::launch<k>(dim3(1), dim3(1), quvcuda::device_buffer<int>()); }
#else
#error "QUVCUDA_CASE selects the refused launch"
#endif
