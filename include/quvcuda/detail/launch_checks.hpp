// What quvcuda::launch checks in the arguments of a kernel before it starts the grid.
//
//  * Both backends, at compile time, in every launch form: a kernel parameter that a GPU
//    cannot take. A kernel receives its arguments as bytes copied into the device's parameter
//    space, so the launch refuses
//      - a reference parameter (`const params& p`): on a GPU it is the address of the caller's
//        host memory. nvcc accepts such a kernel and launches it; quvcuda::launch refuses it
//        under nvcc too, on purpose, since the kernel would read host memory;
//      - a type whose copy owns host memory (is_host_owning<T>, true for cuarray<T> and
//        curarray<T>): it would hand the kernel a host address. Pass the device handle
//        instead: the cuarray<T>* that device_send fills, or a curarray's devptr;
//      - a type that is not trivially copyable (std::vector<T>, a class with its own copy
//        constructor or destructor): the device gets the bytes, no constructor runs there;
//      - a parameter list larger than max_kernel_parameter_bytes, 32764 bytes, laid out in
//        order with each parameter's alignment. That is the parameter space of CUDA 12.1 and
//        later on compute capability 7.0 and later; CUDA 13, which this library's cuda
//        backend builds with, knows no older architecture (its lowest is 7.5), so the
//        classic 4 KiB limit of older toolkits and GPUs does not apply.
//    Each refusal is one line of the compiler's output naming the parameter's position
//    (counted from 1) and the reason; the first failing reason of a parameter is the one
//    given, and the size is checked only when every parameter is acceptable.
//  * Host backend, at run time: a pointer parameter (after conversion to the kernel's
//    parameter type) that is not null and points neither into a live device allocation (one
//    past the end allowed) nor into a live cudaMallocHost block fails the launch with
//    cudaErrorIllegalAddress, and the kernel does not run. quvcuda::unchecked(p) exempts one
//    argument; host::set_check_kernel_pointers(false) switches the check off. Pointers held
//    inside structures passed by value are not looked at.
#pragma once

#include <quvcuda/config.hpp>
#if !QUVCUDA_BACKEND_CUDA
#include <quvcuda/host/runtime.hpp>
#endif

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quvcuda {

// True for types whose copy allocates or refers to host memory, which a kernel cannot read.
// Specialise it for types of your own:
//     template <> struct quvcuda::is_host_owning<my_table> : std::true_type {};
template <class T>
struct is_host_owning : std::false_type {};

// A pointer argument that the host backend passes to the kernel without looking at it, for
// code that hands a kernel memory the runtime does not know on purpose (a host global that
// stands for a __device__ variable, memory of another allocator). Converts to T*; on the
// cuda backend it is only that conversion.
template <class T>
struct unchecked_pointer {
    T* p;
    operator T*() const { return p; }
};
template <class T>
unchecked_pointer<T> unchecked(T* p) {
    return unchecked_pointer<T>{p};
}

// The bytes of parameter space a kernel's parameters may take (see above).
inline constexpr std::size_t max_kernel_parameter_bytes = 32764;

namespace detail {

// Why a kernel parameter is refused, the first reason that applies.
enum class parameter_fault { none, reference, host_owning, not_trivially_copyable, too_large };

template <class P>
constexpr parameter_fault fault_of_parameter() {
    using V = std::remove_cv_t<std::remove_reference_t<P>>;
    if constexpr (std::is_reference_v<P>)
        return parameter_fault::reference;
    else if constexpr (is_host_owning<V>::value)
        return parameter_fault::host_owning;
    else if constexpr (!std::is_trivially_copyable_v<V>)
        return parameter_fault::not_trivially_copyable;
    else
        return parameter_fault::none;
}

// The faults of a parameter list P... by position: at[i] for parameter i (from 1) up to
// the 32nd, at[33] the first fault after it; parameter_fault::none past the list's end.
struct parameter_faults {
    parameter_fault at[34];
};
template <class... P>
constexpr parameter_faults find_parameter_faults() {
    parameter_faults r{};
    constexpr std::size_t n = sizeof...(P);
    if constexpr (n > 0) {
        constexpr parameter_fault faults[n] = {fault_of_parameter<P>()...};
        constexpr std::size_t sizes[n] = {sizeof(std::remove_reference_t<P>)...};
        constexpr std::size_t aligns[n] = {alignof(std::remove_reference_t<P>)...};
        bool any = false;
        for (std::size_t k = 0; k < n; ++k) {
            if (faults[k] == parameter_fault::none) continue;
            if (k < 32)
                r.at[k + 1] = faults[k];
            else if (r.at[33] == parameter_fault::none)
                r.at[33] = faults[k];
            any = true;
        }
        // Every type is acceptable: the position at which the list first overflows.
        std::size_t end = 0;
        for (std::size_t k = 0; k < n && !any; ++k) {
            end = (end + aligns[k] - 1) / aligns[k] * aligns[k] + sizes[k];
            if (end > max_kernel_parameter_bytes) {
                r.at[k < 32 ? k + 1 : 33] = parameter_fault::too_large;
                break;
            }
        }
    }
    return r;
}
template <class... P>
inline constexpr parameter_faults parameter_faults_of = find_parameter_faults<P...>();

// Compile-time check of the kernel's parameter list KArgs... as the kernel declares it
// (references included); every launch form calls it. One static_assert per position and
// reason, so that the message names the position; positions past the 32nd share one.
#define QUVCU_PARAMETER_CHECK(I)                                                                                       \
    static_assert(parameter_faults_of<KArgs...>.at[I] != parameter_fault::reference,                                   \
                  "quvcuda::launch: kernel parameter " #I " is a reference, which on a GPU would be the address of "   \
                  "host memory; take it by value or pass a device pointer");                                           \
    static_assert(parameter_faults_of<KArgs...>.at[I] != parameter_fault::host_owning,                                 \
                  "quvcuda::launch: kernel parameter " #I " owns host memory, which a kernel cannot read; pass the "   \
                  "device handle instead (the cuarray<T>* filled by device_send, or curarray<T>::devptr)");            \
    static_assert(parameter_faults_of<KArgs...>.at[I] != parameter_fault::not_trivially_copyable,                      \
                  "quvcuda::launch: kernel parameter " #I " is not trivially copyable, and a kernel receives its "     \
                  "arguments as copied bytes; pass a trivially copyable type or a device pointer");                    \
    static_assert(parameter_faults_of<KArgs...>.at[I] != parameter_fault::too_large,                                   \
                  "quvcuda::launch: kernel parameter " #I " takes the parameter list past the 32764 bytes of a "       \
                  "GPU's parameter space; pass large data in device memory");

template <class... KArgs>
constexpr void check_kernel_parameters() {
    static_assert(max_kernel_parameter_bytes == 32764, "the messages below name the limit");
    QUVCU_PARAMETER_CHECK(1) QUVCU_PARAMETER_CHECK(2) QUVCU_PARAMETER_CHECK(3) QUVCU_PARAMETER_CHECK(4)
    QUVCU_PARAMETER_CHECK(5) QUVCU_PARAMETER_CHECK(6) QUVCU_PARAMETER_CHECK(7) QUVCU_PARAMETER_CHECK(8)
    QUVCU_PARAMETER_CHECK(9) QUVCU_PARAMETER_CHECK(10) QUVCU_PARAMETER_CHECK(11) QUVCU_PARAMETER_CHECK(12)
    QUVCU_PARAMETER_CHECK(13) QUVCU_PARAMETER_CHECK(14) QUVCU_PARAMETER_CHECK(15) QUVCU_PARAMETER_CHECK(16)
    QUVCU_PARAMETER_CHECK(17) QUVCU_PARAMETER_CHECK(18) QUVCU_PARAMETER_CHECK(19) QUVCU_PARAMETER_CHECK(20)
    QUVCU_PARAMETER_CHECK(21) QUVCU_PARAMETER_CHECK(22) QUVCU_PARAMETER_CHECK(23) QUVCU_PARAMETER_CHECK(24)
    QUVCU_PARAMETER_CHECK(25) QUVCU_PARAMETER_CHECK(26) QUVCU_PARAMETER_CHECK(27) QUVCU_PARAMETER_CHECK(28)
    QUVCU_PARAMETER_CHECK(29) QUVCU_PARAMETER_CHECK(30) QUVCU_PARAMETER_CHECK(31) QUVCU_PARAMETER_CHECK(32)
    static_assert(parameter_faults_of<KArgs...>.at[33] == parameter_fault::none,
                  "quvcuda::launch: a kernel parameter after the 32nd is a reference, owns host memory, is not "
                  "trivially copyable or takes the parameter list past the 32764 bytes of a GPU's parameter space");
}
#undef QUVCU_PARAMETER_CHECK

template <class... KArgs>
inline constexpr bool kernel_parameters_ok = [] {
    for (parameter_fault f : parameter_faults_of<KArgs...>.at)
        if (f != parameter_fault::none) return false;
    return true;
}();

// A kernel's parameter list, and the launch forms' test that the arguments match it in number.
template <class F>
struct kernel_sig;
template <class... KArgs>
struct kernel_sig<void (*)(KArgs...)> {
    static constexpr std::size_t arity = sizeof...(KArgs);
    // What each device thread receives: the arguments converted to the parameter types.
    using params = std::tuple<std::decay_t<KArgs>...>;
    static constexpr void check_parameters() { check_kernel_parameters<KArgs...>(); }
    // True when the check passes; a launch form compiles no further otherwise, so that the
    // refusal is the only error.
    static constexpr bool parameters_ok = kernel_parameters_ok<KArgs...>;
};
template <class K, class... Args>
using if_arity = std::enable_if_t<kernel_sig<K>::arity == sizeof...(Args), int>;

template <class T>
struct is_unchecked : std::false_type {};
template <class T>
struct is_unchecked<unchecked_pointer<T>> : std::true_type {};

// A parameter the runtime check looks at: an object pointer not passed through unchecked().
template <class Arg, class P>
constexpr bool checked_pointer_parameter =
    std::is_pointer_v<P> && !std::is_function_v<std::remove_pointer_t<P>> &&
    !is_unchecked<std::remove_cv_t<std::remove_reference_t<Arg>>>::value;

}  // namespace detail

#if !QUVCUDA_BACKEND_CUDA
// The run-time half, on the host runtime's quvcuda::host::kernel_pointers_allowed.
namespace detail {

template <class Arg, class P>
const void* pointer_to_check(const P& p) {
    if constexpr (checked_pointer_parameter<Arg, P>)
        return const_cast<const void*>(static_cast<const volatile void*>(p));
    else
        return nullptr;
}

template <class... Args, class... P, std::size_t... I>
bool pointer_arguments_allowed(const std::tuple<P...>& params, std::index_sequence<I...>) {
    constexpr std::size_t n = (std::size_t(0) + ... + std::size_t(checked_pointer_parameter<Args, P>));
    if constexpr (n == 0) {
        return true;
    } else {
        const void* ptrs[] = {pointer_to_check<Args, P>(std::get<I>(params))...};
        return host::kernel_pointers_allowed(ptrs, sizeof...(P));
    }
}

// The run-time check of the host backend's launch, on the converted pointer arguments (the
// compile-time check is kernel_sig<K>::check_parameters). Args are the types the caller
// passed (for unchecked()), params the arguments converted to the kernel's parameter types.
template <class... Args, class... P>
bool launch_arguments_allowed(const std::tuple<P...>& params) {
    return pointer_arguments_allowed<Args...>(params, std::index_sequence_for<P...>{});
}

}  // namespace detail
#endif

}  // namespace quvcuda
