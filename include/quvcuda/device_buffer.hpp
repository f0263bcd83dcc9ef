// SPDX-License-Identifier: Apache-2.0
// device_buffer<T>: an owning, move-only block of device memory of n elements of T, released
// when the buffer is destroyed or assigned over. Kernels take its data(); quvcuda::launch
// refuses the buffer itself as a kernel argument (its copy would be a second owner, and its
// destructor would free the block under the caller). Host code copies host ranges into and
// out of it, and a mirrored array's elements travel through device_send / device_pull.
#pragma once

#include <quvcuda/detail/launch_checks.hpp>
#include <quvcuda/quvcuarray.hpp>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quvcuda {

// The failure of a device_buffer's allocation: what was asked for and the runtime's error.
class device_buffer_error : public std::runtime_error {
public:
    device_buffer_error(cudaError_t err, std::size_t bytes)
        : std::runtime_error("quvcuda::device_buffer: cudaMalloc of " + std::to_string(bytes) +
                             " bytes failed: " + cudaGetErrorString(err)),
          err_(err) {}
    cudaError_t error() const noexcept { return err_; }

private:
    cudaError_t err_;
};

template <class T>
class device_buffer {
    static_assert(std::is_trivially_copyable<T>::value, "device_buffer<T>: T is copied as bytes to and from the device");

public:
    using value_type = T;

    // An empty buffer: no device memory, data() is null.
    device_buffer() noexcept = default;
    // n elements of device memory, their values undefined; throws device_buffer_error when
    // the allocation fails (n = 0 allocates nothing). The runtime's error stays pending, as
    // cudaMalloc leaves it.
    explicit device_buffer(std::size_t n) {
        if (n == 0) return;
        void* p = nullptr;
        const cudaError_t err = cudaMalloc(&p, n * sizeof(T));
        if (err != cudaSuccess) throw device_buffer_error(err, n * sizeof(T));
        data_ = static_cast<T*>(p);
        size_ = n;
    }
    device_buffer(const device_buffer&) = delete;
    device_buffer& operator=(const device_buffer&) = delete;
    // A move leaves the source empty.
    device_buffer(device_buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    device_buffer& operator=(device_buffer&& other) noexcept {
        device_buffer(std::move(other)).swap(*this);
        return *this;
    }
    ~device_buffer() { reset(); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t bytes() const noexcept { return size_ * sizeof(T); }
    bool empty() const noexcept { return size_ == 0; }

    void swap(device_buffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    // Frees the device memory (an error of cudaFree is left pending) and empties the buffer.
    void reset() noexcept {
        if (data_ != nullptr) cudaFree(data_);
        data_ = nullptr;
        size_ = 0;
    }
    // Gives up the device memory without freeing it: the caller owns it (cudaFree).
    T* release() noexcept {
        T* p = data_;
        data_ = nullptr;
        size_ = 0;
        return p;
    }

    // Copies n host elements from src into the first n elements of the buffer, or the first n
    // elements of the buffer to dst. cudaErrorInvalidValue, and nothing copied, when n is
    // larger than size() or the host pointer is null with n > 0; else the copy's result.
    cudaError_t copy_from(const T* src, std::size_t n) {
        if (n > size_ || (n > 0 && src == nullptr)) return cudaErrorInvalidValue;
        return n == 0 ? cudaSuccess : cudaMemcpy(data_, src, n * sizeof(T), cudaMemcpyHostToDevice);
    }
    cudaError_t copy_to(T* dst, std::size_t n) const {
        if (n > size_ || (n > 0 && dst == nullptr)) return cudaErrorInvalidValue;
        return n == 0 ? cudaSuccess : cudaMemcpy(dst, data_, n * sizeof(T), cudaMemcpyDeviceToHost);
    }
    // The same for a contiguous host range with data() and size() (std::vector, std::array,
    // std::span, ...): all of its elements.
    template <class Range, class = decltype(std::declval<const Range&>().data() + std::declval<const Range&>().size())>
    cudaError_t copy_from(const Range& src) {
        return copy_from(src.data(), src.size());
    }
    template <class Range, class = decltype(std::declval<Range&>().data() + std::declval<Range&>().size())>
    cudaError_t copy_to(Range& dst) const {
        return copy_to(dst.data(), dst.size());
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <class T>
void swap(device_buffer<T>& a, device_buffer<T>& b) noexcept {
    a.swap(b);
}

// A device_buffer owns device memory that its destructor frees: kernels take its data().
template <class T>
struct is_device_owning<device_buffer<T>> : std::true_type {};

// A mirrored array's elements into a buffer and back, with the statuses of the array's own
// device_send / device_pull:
//   device_send: the buffer holds a.length elements, a copy of a's (a new block when its
//     size differs; an empty array empties it). 1 on success; -1 when a's length is
//     negative or its data is null with a positive length; -2 when allocating the block
//     failed (the buffer is unchanged); -3 when the copy failed (the buffer has the new
//     size, its elements are undefined).
//   device_pull: a gets the buffer's elements (its length becomes the buffer's size). 1 on
//     success; -1 when the size does not fit a cuarray's int length; -3 when the copy
//     failed (a is unchanged: the elements arrive in a new host block first).
template <class T>
int device_send(const cuarray<T>& a, device_buffer<T>& buf) {
    if (a.length < 0 || (a.length > 0 && a.data == nullptr)) return -1;
    const std::size_t n = static_cast<std::size_t>(a.length);
    if (buf.size() != n) {
        try {
            device_buffer<T> fresh(n);
            buf.swap(fresh);
        } catch (const device_buffer_error&) {
            return -2;
        }
    }
    return buf.copy_from(a.data, n) == cudaSuccess ? 1 : -3;
}
template <class T>
int device_pull(cuarray<T>& a, const device_buffer<T>& buf) {
    if (buf.size() > static_cast<std::size_t>(2147483647)) return -1;
    cuarray<T> fresh;
    if (!buf.empty()) {
        fresh.data = new T[buf.size()];
        fresh.length = static_cast<int>(buf.size());
        if (buf.copy_to(fresh.data, buf.size()) != cudaSuccess) return -3;
    }
    a.swap(fresh);
    return 1;
}

}  // namespace quvcuda
