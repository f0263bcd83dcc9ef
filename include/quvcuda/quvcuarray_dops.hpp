// Device buffer operations and the n-dimensional array file.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/quvcuarray.hpp>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <type_traits>

namespace quvcuda {

// ---------------------------------------------------------------------------------------
// N-dimensional array file: records of int32 ndim, ndim int32 extents, then the elements,
// in the host's (little-endian) byte order, no header, one record after another.
// ---------------------------------------------------------------------------------------

namespace detail {
// Product of the extents in 64 bits, starting from 1; an extent of 0 or less makes it 0.
// Saturates at INT64_MAX instead of overflowing.
inline std::int64_t ndarray_count(const cuarray<int>* shape) {
    std::int64_t count = 1;
    for (int k = 0; k < shape->length && shape->data != nullptr; ++k) {
        std::int64_t e = shape->data[k];
        if (e <= 0 || count == 0) {
            count = 0;
        } else if (count > INT64_MAX / e) {
            count = INT64_MAX;
        } else {
            count *= e;
        }
    }
    return count;
}
}  // namespace detail

// Writes one record: shape->length as ndim, the extents, then the buffer's elements. The
// stream is neither opened, flushed nor closed here.
//   1  written
//  -1  null stream (prints "fwrite_ndarray: fp=NULL"), or null shape / buffer
//  -2  the buffer's length differs from the product of the extents (prints both sizes);
//      nothing is written
//  -3  a write was short or failed
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer) {
    if (fp == nullptr) {
        std::puts("fwrite_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::puts("fwrite_ndarray: shape or buffer is NULL");
        return -1;
    }
    std::int64_t count = detail::ndarray_count(shape);
    if (static_cast<std::int64_t>(buffer->length) != count) {
        std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n",
                    static_cast<long>(buffer->length), static_cast<long>(count));
        return -2;
    }
    std::int32_t ndim = shape->length;
    if (std::fwrite(&ndim, sizeof ndim, 1, fp) != 1) return -3;
    if (ndim > 0) {
        if (std::fwrite(shape->data, sizeof(int), static_cast<std::size_t>(ndim), fp) != static_cast<std::size_t>(ndim))
            return -3;
        if (count != 0) {
            std::size_t n = static_cast<std::size_t>(buffer->length);
            if (std::fwrite(buffer->data, sizeof(T), n, fp) != n) return -3;
        }
    }
    return 1;
}

// Largest record fread_ndarray accepts: the element count must fit a cuarray (int length).
constexpr std::int64_t fread_ndarray_max_count = INT_MAX;

// Reads the next record written by fwrite_ndarray<T> into shape (ndim extents) and buffer
// (the elements; a record with ndim <= 0 or a zero extent carries none, so buffer is empty).
//   1  a record was read
//   0  the stream was already at its end: no record, both outputs empty
//  -1  null stream or outputs
//  -2  the record is truncated (the stream ends inside it)
//  -3  the record has a negative ndim or a negative extent
//  -4  the record holds more than fread_ndarray_max_count elements
// On every failure a line "fread_ndarray: ..." is printed and both outputs are left empty.
// Memory grows only with what has actually been read, so a corrupt header cannot make it
// allocate more than the stream holds (plus one chunk).
template <class T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* buffer) {
    if (fp == nullptr || shape == nullptr || buffer == nullptr) {
        std::puts("fread_ndarray: null stream or output");
        return -1;
    }
    *shape = cuarray<int>();
    *buffer = cuarray<T>();
    auto fail = [&](int code, const char* why) {
        std::printf("fread_ndarray: %s\n", why);
        *shape = cuarray<int>();
        *buffer = cuarray<T>();
        return code;
    };
    std::int32_t ndim = 0;
    std::size_t got = std::fread(&ndim, 1, sizeof ndim, fp);
    if (got == 0) return 0;
    if (got != sizeof ndim) return fail(-2, "truncated record (dimension count)");
    if (ndim < 0) return fail(-3, "negative dimension count");
    if (ndim == 0) return 1;
    // Reads n items into a cuarray whose block grows (doubling, from 1 MiB) as data arrives.
    auto read_items = [&](auto* out, std::int64_t n) -> bool {
        using E = std::remove_pointer_t<decltype(out->data)>;
        constexpr std::int64_t first = (std::int64_t(1) << 20) / static_cast<std::int64_t>(sizeof(E)) + 1;
        std::int64_t have = 0;
        while (have < n) {
            std::int64_t cap = have == 0 ? first : 2 * have;
            if (cap > n) cap = n;
            out->resize(static_cast<int>(cap));
            std::size_t want = static_cast<std::size_t>(cap - have);
            std::size_t r = std::fread(out->data + have, sizeof(E), want, fp);
            have += static_cast<std::int64_t>(r);
            if (r != want) return false;
        }
        return true;
    };
    if (!read_items(shape, ndim)) return fail(-2, "truncated record (extents)");
    std::int64_t count = 1;
    for (int k = 0; k < ndim; ++k) {
        std::int64_t e = shape->data[k];
        if (e < 0) return fail(-3, "negative extent");
        count = (e == 0 || count == 0) ? 0 : (count > fread_ndarray_max_count / e ? fread_ndarray_max_count + 1 : count * e);
    }
    if (count > fread_ndarray_max_count) return fail(-4, "record too large");
    if (count > 0 && !read_items(buffer, count)) return fail(-2, "truncated record (elements)");
    return 1;
}

extern template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
extern template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace quvcuda
