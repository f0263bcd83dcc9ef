// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for fread_ndarray. The first input byte picks the element type (float,
// int or double), the rest is an array file. The file is read record by record until a
// status other than 1, and every step is checked against a parser written here from the
// file format alone:
//   * the status, the shape and the elements of every record it reads, and empty outputs
//     whenever it fails;
//   * the round trip: a record that was read, written back with fwrite_ndarray, gives
//     exactly the bytes it was read from (a zero-dimensional record is written from a
//     buffer of one element, as the writer requires) and reads back the same.
// Any disagreement aborts, which libFuzzer reports as a crash with the input.
#include <quvcuda/quvcuarray_dops.hpp>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fread_ndarray oracle: %s\n", what);
        std::abort();
    }
}

// A record as the format defines it, parsed from bytes[pos ...].
struct parsed {
    int status = 0;
    std::vector<std::int32_t> shape;
    std::vector<unsigned char> elements;  // raw element bytes
    std::size_t end = 0;                  // offset after the record
};

parsed parse(const unsigned char* bytes, std::size_t size, std::size_t pos, std::size_t elem) {
    parsed p;
    auto i32 = [&](std::size_t at) {
        std::uint32_t u = 0;
        for (int k = 0; k < 4; ++k) u |= static_cast<std::uint32_t>(bytes[at + k]) << (8 * k);
        return static_cast<std::int32_t>(u);
    };
    const std::size_t left = size - pos;
    if (left == 0) return p;  // status 0: the end of the file
    if (left < 4) return p.status = -2, p;
    const std::int32_t ndim = i32(pos);
    if (ndim < 0) return p.status = -3, p;
    std::size_t at = pos + 4;
    if (static_cast<std::uint64_t>(ndim) * 4 > size - at) return p.status = -2, p;
    std::int64_t count = ndim > 0 ? 1 : 0;
    for (std::int32_t k = 0; k < ndim; ++k, at += 4) {
        const std::int32_t e = i32(at);
        p.shape.push_back(e);
        if (e <= 0) {
            count = 0;
        } else if (count > 0) {
            count = count > INT_MAX / e ? std::int64_t(INT_MAX) + 1 : count * e;
        }
    }
    if (count > INT_MAX) return p.shape.clear(), p.status = -4, p;
    const std::uint64_t need = static_cast<std::uint64_t>(count) * elem;
    if (need > size - at) return p.shape.clear(), p.status = -2, p;
    p.elements.assign(bytes + at, bytes + at + need);
    p.end = at + need;
    p.status = 1;
    return p;
}

FILE* open_bytes(const unsigned char* bytes, std::size_t size) {
    if (size == 0) return std::fopen("/dev/null", "rb");
    return fmemopen(const_cast<unsigned char*>(bytes), size, "rb");
}

template <class T>
void check_round_trip(const quvcuda::cuarray<int>& shape, const quvcuda::cuarray<T>& data, const unsigned char* from,
                      std::size_t bytes) {
    char* out = nullptr;
    std::size_t out_size = 0;
    FILE* w = open_memstream(&out, &out_size);
    require(w != nullptr, "open_memstream");
    quvcuda::cuarray<T> one;  // a zero-dimensional record is written from one element
    if (shape.length == 0) one.resize(1);
    require(quvcuda::fwrite_ndarray(w, &shape, shape.length == 0 ? &one : &data) == 1, "rewriting a record failed");
    std::fclose(w);
    require(out_size == bytes && std::memcmp(out, from, bytes) == 0, "rewritten record differs from its bytes");
    FILE* r = open_bytes(reinterpret_cast<const unsigned char*>(out), out_size);
    quvcuda::cuarray<int> shape2;
    quvcuda::cuarray<T> data2;
    require(quvcuda::fread_ndarray(r, &shape2, &data2) == 1, "rewritten record does not read back");
    require(shape2.length == shape.length && data2.length == data.length, "reread sizes differ");
    require(shape.length == 0 || std::memcmp(shape2.data, shape.data, sizeof(int) * shape.length) == 0,
            "reread shape differs");
    require(data.length == 0 || std::memcmp(data2.data, data.data, sizeof(T) * data.length) == 0,
            "reread elements differ");
    std::fclose(r);
    std::free(out);
}

template <class T>
void run(const unsigned char* bytes, std::size_t size) {
    FILE* f = open_bytes(bytes, size);
    require(f != nullptr, "cannot open the input as a stream");
    std::size_t pos = 0;
    for (int records = 0;; ++records) {
        quvcuda::cuarray<int> shape;
        quvcuda::cuarray<T> data;
        const int status = quvcuda::fread_ndarray(f, &shape, &data);
        const parsed want = parse(bytes, size, pos, sizeof(T));
        require(status == want.status, "status differs from the format");
        if (status != 1) {
            require(shape.length == 0 && shape.data == nullptr && data.length == 0 && data.data == nullptr,
                    "outputs not empty after a failure or the end");
            break;
        }
        require(shape.length == static_cast<int>(want.shape.size()), "ndim differs");
        require(want.shape.empty() || std::memcmp(shape.data, want.shape.data(), 4 * want.shape.size()) == 0,
                "extents differ");
        require(static_cast<std::size_t>(data.length) * sizeof(T) == want.elements.size(), "element count differs");
        require(want.elements.empty() || std::memcmp(data.data, want.elements.data(), want.elements.size()) == 0,
                "elements differ");
        require(data.length > 0 || data.data == nullptr, "an empty buffer holds a block");
        check_round_trip(shape, data, bytes + pos, want.end - pos);
        pos = want.end;
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned char* file = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 3) {
        case 0: run<float>(file, n); break;
        case 1: run<int>(file, n); break;
        default: run<double>(file, n); break;
    }
    return 0;
}
