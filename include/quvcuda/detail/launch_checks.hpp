// What quvcuda::launch checks in the arguments of a kernel before it starts the grid.
//
//  * Both backends, at compile time: a kernel parameter of a type whose copy owns host memory
//    (is_host_owning<T>, true for cuarray<T> and curarray<T>) is refused. A kernel receives
//    its arguments as bytes copied to the device, so such a parameter would hand the kernel a
//    host address. Pass the device handle instead: the cuarray<T>* that device_send fills, or
//    a curarray's devptr.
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

namespace detail {

// A kernel's parameter list, and the launch forms' test that the arguments match it in number.
template <class F>
struct kernel_sig;
template <class... KArgs>
struct kernel_sig<void (*)(KArgs...)> {
    static constexpr std::size_t arity = sizeof...(KArgs);
    // What each device thread receives: the arguments converted to the parameter types.
    using params = std::tuple<std::decay_t<KArgs>...>;
};
template <class K, class... Args>
using if_arity = std::enable_if_t<kernel_sig<K>::arity == sizeof...(Args), int>;

template <class P>
struct kernel_parameter_check {
    static_assert(!is_host_owning<P>::value,
                  "quvcuda::launch: this kernel parameter owns host memory, which a kernel cannot read; pass the "
                  "device handle instead (the cuarray<T>* filled by device_send, or curarray<T>::devptr)");
    static constexpr bool ok = true;
};

// Compile-time check of the kernel's parameter types; every launch form calls it.
template <class... P>
constexpr void check_kernel_parameters() {
    (void)(kernel_parameter_check<std::remove_cv_t<std::remove_reference_t<P>>>::ok && ...);
}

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

// Both checks of the host backend's launch: the compile-time check of the parameter types
// and the run-time check of the converted pointer arguments. Args are the types the caller
// passed (for unchecked()), params the arguments converted to the kernel's parameter types.
template <class... Args, class... P>
bool launch_arguments_allowed(const std::tuple<P...>& params) {
    check_kernel_parameters<P...>();
    return pointer_arguments_allowed<Args...>(params, std::index_sequence_for<P...>{});
}

}  // namespace detail
#endif

}  // namespace quvcuda
