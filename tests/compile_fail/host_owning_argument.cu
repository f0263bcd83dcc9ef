// Must not compile: a kernel parameter whose type owns host memory. Built only by the
// launch_refuses_* tests, which expect launch's refusal in the compiler's output.
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcurarray.hpp>

#include <utility>

struct user_table {
    int* rows;
};
template <>
struct quvcuda::is_host_owning<user_table> : std::true_type {};

#if QUVCUDA_CASE == 1
QUVCU_KERNEL void by_value_kf(quvcuda::cuarray<float> a) { (void)a.length; }
void start() {
    quvcuda::cuarray<float> a;
    quvcuda::launch(by_value_kf, 1, 1, a);
}
#elif QUVCUDA_CASE == 2
QUVCU_KERNEL void by_value_kf(quvcuda::curarray<int> a) { (void)a.narrays; }
void start() {
    quvcuda::curarray<int> a;
    quvcuda::launch(by_value_kf, 1, 1, std::move(a));
}
#elif QUVCUDA_CASE == 3
QUVCU_KERNEL void by_value_kf(const user_table t) { (void)t.rows; }
void start() { quvcuda::launch(by_value_kf, 1, 1, user_table{nullptr}); }
#else
#error "QUVCUDA_CASE selects the refused launch"
#endif
