// SPDX-License-Identifier: Apache-2.0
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
//      - a type that owns device memory its destructor frees (is_device_owning<T>, true for
//        device_buffer<T>): the kernel's copy would be a second owner. Pass its data();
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
//    cudaErrorIllegalAddress and one line on stderr naming the kernel, the argument's position,
//    its value and what memory it points to; the kernel does not run. quvcuda::unchecked(p) exempts one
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
// True for types that own device memory and free it on destruction (device_buffer<T>).
template <class T>
struct is_device_owning : std::false_type {};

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
enum class parameter_fault { none, reference, host_owning, device_owning, not_trivially_copyable, too_large };

template <class P>
constexpr parameter_fault fault_of_parameter() {
    using V = std::remove_cv_t<std::remove_reference_t<P>>;
    if constexpr (std::is_reference_v<P>)
        return parameter_fault::reference;
    else if constexpr (is_host_owning<V>::value)
        return parameter_fault::host_owning;
    else if constexpr (is_device_owning<V>::value)
        return parameter_fault::device_owning;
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
    static_assert(parameter_faults_of<KArgs...>.at[I] != parameter_fault::device_owning,                               \
                  "quvcuda::launch: kernel parameter " #I " owns device memory that its destructor frees; pass its "   \
                  "data() instead");                                                                                   \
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
                  "quvcuda::launch: a kernel parameter after the 32nd is a reference, owns host or device memory, is not "
                  "trivially copyable or takes the parameter list past the 32764 bytes of a GPU's parameter space");
}
#undef QUVCU_PARAMETER_CHECK

template <class... KArgs>
inline constexpr bool kernel_parameters_ok = [] {
    for (parameter_fault f : parameter_faults_of<KArgs...>.at)
        if (f != parameter_fault::none) return false;
    return true;
}();

// A kernel's parameter list as the launch forms see it.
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

// ---- How a launch reads the arguments after the block size ----
//
// launch(kernel, grid, block, rest...) reads `rest` as the kernel's arguments when there are
// as many as the kernel has parameters, and as a dynamic shared-memory size followed by the
// kernel's arguments when there is one more and the first is an integer (not bool). A
// function pointer does not carry the kernel's default arguments, so a list of as many
// arguments as parameters whose first is an integer and whose others would fit the
// kernel's leading parameters can also be meant as "shared-memory size, then the arguments
// up to a defaulted last one": launch(seeds, g, b, 0, 7u) for seeds(unsigned seed,
// unsigned mult = 1000) is either seed 0 and mult 7 or no shared memory and seed 7. Such a
// launch is refused at compile time; writing the shared-memory size (0 for none) before the
// arguments, launch(seeds, g, b, 0, 7u, 1000u), says which is meant. A kernel of one
// parameter launched with one argument takes it as its argument: the other reading would
// leave the kernel no argument at all, which only a kernel whose every parameter has a
// default could mean.
//
// Every refusal is a static_assert whose message is the first error line: the counts of a
// wrong number of arguments, the position of an argument that does not convert to its
// parameter's type.

// An argument that can be the dynamic shared-memory size.
template <class T>
inline constexpr bool is_shared_size_argument = std::is_integral_v<std::remove_cv_t<std::remove_reference_t<T>>> &&
                                                !std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, bool>;

// Whether each argument A converts to its parameter's type, as a call converts it: the
// first position (from 1) that does not, 0 when all do. `Offset` skips that many leading
// arguments (the shared-memory size). Only the first min(|A| - Offset, |P|) are compared.
template <class PTuple, std::size_t Offset, class ATuple, std::size_t... I>
constexpr std::size_t first_unconverted(std::index_sequence<I...>) {
    constexpr bool ok[] = {true, std::is_convertible_v<std::tuple_element_t<I + Offset, ATuple>&&,
                                                       std::decay_t<std::tuple_element_t<I, PTuple>>>...};
    for (std::size_t k = 1; k < sizeof(ok) / sizeof(ok[0]); ++k)
        if (!ok[k]) return k;
    return 0;
}
template <class PTuple, std::size_t Offset, class... Args>
constexpr std::size_t first_unconverted_argument() {
    constexpr std::size_t np = std::tuple_size_v<PTuple>;
    constexpr std::size_t na = sizeof...(Args) >= Offset ? sizeof...(Args) - Offset : 0;
    return first_unconverted<PTuple, Offset, std::tuple<Args...>>(std::make_index_sequence<(na < np ? na : np)>{});
}

enum class launch_reading {
    arguments,               // as many arguments as parameters
    shared_size_arguments,   // a shared-memory size, then as many arguments as parameters
    ambiguous,               // both, when the kernel's last parameter may have a default argument
    wrong_count,             // neither
};

template <class K, class... Args>
struct read_launch;
template <class... KArgs, class... Args>
struct read_launch<void (*)(KArgs...), Args...> {
    static constexpr std::size_t parameters = sizeof...(KArgs);
    static constexpr std::size_t given = sizeof...(Args);
    static constexpr bool first_is_size = [] {
        if constexpr (sizeof...(Args) > 0)
            return is_shared_size_argument<std::tuple_element_t<0, std::tuple<Args...>>>;
        else
            return false;
    }();
    static constexpr launch_reading how =
        given == parameters
            ? (parameters > 1 && first_is_size &&
                       first_unconverted_argument<std::tuple<KArgs...>, 1, Args...>() == 0
                   ? launch_reading::ambiguous
                   : launch_reading::arguments)
        : given == parameters + 1 && first_is_size ? launch_reading::shared_size_arguments
                                                   : launch_reading::wrong_count;
};

// The refusal of a wrong number of arguments, with both counts in its message up to 16
// parameters and 17 arguments (past that, without them). A launch() counts every argument
// after the block size, a shared-memory size included.
#define QUVCU_COUNT_CASE(K, M)                                                                                         \
    static_assert(!(Parameters == K && Given == M), "quvcuda::launch: the kernel takes " #K " argument(s), the launch " \
                                                    "passes " #M);
#define QUVCU_COUNT_ROW(K)                                                                                             \
    QUVCU_COUNT_CASE(K, 0) QUVCU_COUNT_CASE(K, 1) QUVCU_COUNT_CASE(K, 2) QUVCU_COUNT_CASE(K, 3)                        \
    QUVCU_COUNT_CASE(K, 4) QUVCU_COUNT_CASE(K, 5) QUVCU_COUNT_CASE(K, 6) QUVCU_COUNT_CASE(K, 7)                        \
    QUVCU_COUNT_CASE(K, 8) QUVCU_COUNT_CASE(K, 9) QUVCU_COUNT_CASE(K, 10) QUVCU_COUNT_CASE(K, 11)                      \
    QUVCU_COUNT_CASE(K, 12) QUVCU_COUNT_CASE(K, 13) QUVCU_COUNT_CASE(K, 14) QUVCU_COUNT_CASE(K, 15)                    \
    QUVCU_COUNT_CASE(K, 16) QUVCU_COUNT_CASE(K, 17)
template <std::size_t Parameters, std::size_t Given>
constexpr void refuse_argument_count() {
    QUVCU_COUNT_ROW(0) QUVCU_COUNT_ROW(1) QUVCU_COUNT_ROW(2) QUVCU_COUNT_ROW(3) QUVCU_COUNT_ROW(4) QUVCU_COUNT_ROW(5)
    QUVCU_COUNT_ROW(6) QUVCU_COUNT_ROW(7) QUVCU_COUNT_ROW(8) QUVCU_COUNT_ROW(9) QUVCU_COUNT_ROW(10)
    QUVCU_COUNT_ROW(11) QUVCU_COUNT_ROW(12) QUVCU_COUNT_ROW(13) QUVCU_COUNT_ROW(14) QUVCU_COUNT_ROW(15)
    QUVCU_COUNT_ROW(16)
    static_assert(Parameters == Given || (Parameters <= 16 && Given <= 17),
                  "quvcuda::launch: the number of arguments after the block size is neither the kernel's number of "
                  "parameters nor one more (a shared-memory size first)");
}
#undef QUVCU_COUNT_ROW
#undef QUVCU_COUNT_CASE

// The refusal of an argument that does not convert to its parameter's type, naming the
// position (counted from 1 among the kernel's arguments, after any shared-memory size).
#define QUVCU_CONVERT_CASE(I)                                                                                          \
    static_assert(Position != I, "quvcuda::launch: kernel argument " #I " does not convert to the type of kernel "     \
                                 "parameter " #I);
template <std::size_t Position>
constexpr void refuse_argument_type() {
    QUVCU_CONVERT_CASE(1) QUVCU_CONVERT_CASE(2) QUVCU_CONVERT_CASE(3) QUVCU_CONVERT_CASE(4) QUVCU_CONVERT_CASE(5)
    QUVCU_CONVERT_CASE(6) QUVCU_CONVERT_CASE(7) QUVCU_CONVERT_CASE(8) QUVCU_CONVERT_CASE(9) QUVCU_CONVERT_CASE(10)
    QUVCU_CONVERT_CASE(11) QUVCU_CONVERT_CASE(12) QUVCU_CONVERT_CASE(13) QUVCU_CONVERT_CASE(14)
    QUVCU_CONVERT_CASE(15) QUVCU_CONVERT_CASE(16) QUVCU_CONVERT_CASE(17) QUVCU_CONVERT_CASE(18)
    QUVCU_CONVERT_CASE(19) QUVCU_CONVERT_CASE(20) QUVCU_CONVERT_CASE(21) QUVCU_CONVERT_CASE(22)
    QUVCU_CONVERT_CASE(23) QUVCU_CONVERT_CASE(24) QUVCU_CONVERT_CASE(25) QUVCU_CONVERT_CASE(26)
    QUVCU_CONVERT_CASE(27) QUVCU_CONVERT_CASE(28) QUVCU_CONVERT_CASE(29) QUVCU_CONVERT_CASE(30)
    QUVCU_CONVERT_CASE(31) QUVCU_CONVERT_CASE(32)
    static_assert(Position <= 32, "quvcuda::launch: a kernel argument after the 32nd does not convert to the type of "
                                  "its parameter");
}
#undef QUVCU_CONVERT_CASE

template <class K>
constexpr void refuse_ambiguous_reading() {
    static_assert(sizeof(K) == 0,
                  "quvcuda::launch: the integer after the block size may be the dynamic shared-memory size (with the "
                  "kernel's last argument defaulted) or the kernel's first argument; write the shared-memory size "
                  "(0 for none) before the kernel's arguments, and every kernel argument");
}

// Checks a launch of K with the kernel arguments Args (after any shared-memory size): the
// number, then each type. Returns true when the launch may go on; otherwise one refusal
// has been instantiated.
template <class K, class... Args>
constexpr bool check_kernel_arguments() {
    constexpr std::size_t n = kernel_sig<K>::arity;
    if constexpr (n != sizeof...(Args)) {
        refuse_argument_count<n, sizeof...(Args)>();
        return false;
    } else {
        constexpr std::size_t bad = first_unconverted_argument<typename kernel_sig<K>::params, 0, Args...>();
        if constexpr (bad != 0) {
            refuse_argument_type<bad>();
            return false;
        } else {
            return true;
        }
    }
}

template <class K, class Start, class Size, class... Args>
inline void start_with_shared_size(Start&& start, Size&& shared_bytes, Args&&... args) {
    if constexpr (check_kernel_arguments<K, Args...>())
        start(static_cast<std::size_t>(shared_bytes), std::forward<Args>(args)...);
}

// Every launch form reads its arguments here: start(shared_bytes, kernel_args...) is called
// for an accepted reading, nothing compiles further for a refused one.
template <class K, class Start, class... Args>
inline void read_launch_arguments(Start&& start, Args&&... args) {
    using r = read_launch<K, Args...>;
    if constexpr (r::how == launch_reading::arguments) {
        if constexpr (check_kernel_arguments<K, Args...>()) start(std::size_t(0), std::forward<Args>(args)...);
    } else if constexpr (r::how == launch_reading::shared_size_arguments) {
        start_with_shared_size<K>(std::forward<Start>(start), std::forward<Args>(args)...);
    } else if constexpr (r::how == launch_reading::ambiguous) {
        refuse_ambiguous_reading<K>();
    } else {
        refuse_argument_count<r::parameters, r::given>();
    }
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
bool pointer_arguments_allowed(const std::tuple<P...>& params, const void* kernel, std::index_sequence<I...>) {
    constexpr std::size_t n = (std::size_t(0) + ... + std::size_t(checked_pointer_parameter<Args, P>));
    if constexpr (n == 0) {
        return true;
    } else {
        const void* ptrs[] = {pointer_to_check<Args, P>(std::get<I>(params))...};
        return host::kernel_pointers_allowed(ptrs, sizeof...(P), kernel);
    }
}

// The run-time check of the host backend's launch, on the converted pointer arguments (the
// compile-time check is kernel_sig<K>::check_parameters). Args are the types the caller
// passed (for unchecked()), params the arguments converted to the kernel's parameter types,
// kernel the kernel's address (for the line of a refusal; null for none).
template <class... Args, class... P>
bool launch_arguments_allowed(const std::tuple<P...>& params, const void* kernel = nullptr) {
    return pointer_arguments_allowed<Args...>(params, kernel, std::index_sequence_for<P...>{});
}

}  // namespace detail
#endif

}  // namespace quvcuda
