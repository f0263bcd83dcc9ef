// SPDX-License-Identifier: Apache-2.0
// The C++ side of the array file format's interoperability tests (python/quvcuda_ndarray):
//
//   ndarray_roundtrip gen OUT SEED N   writes N records of pseudo-random shapes with
//                                      fwrite_ndarray<float> and prints each shape:
//                                      "record K: ndim E0 E1 ..." (element j of record K is
//                                      K + j / 1024, exact in float)
//   ndarray_roundtrip copy IN OUT      reads IN record by record with fread_ndarray<float>,
//                                      writes each record to OUT with fwrite_ndarray and
//                                      prints "record K: ndim E0 E1 ... sum S" per record and
//                                      "end STATUS" (0 for a clean end of file)
//
// Exit status: 0 on success, 1 when a read or write failed, 2 for bad arguments.
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcuarray_dops.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void print_shape(int k, const quvcuda::cuarray<int>& shape) {
    std::printf("record %d: %d", k, shape.length);
    for (int d = 0; d < shape.length; ++d) std::printf(" %d", shape.data[d]);
}

int gen(const char* out, unsigned seed, int n) {
    FILE* fp = std::fopen(out, "wb");
    if (fp == nullptr) return 1;
    unsigned s = seed;
    auto next = [&s](unsigned range) {
        s = s * 1664525u + 1013904223u;
        return static_cast<int>((s >> 8) % range);
    };
    int status = 0;
    for (int k = 0; k < n; ++k) {
        quvcuda::cuarray<int> shape;
        shape.resize(next(5));  // 0 .. 4 dimensions
        long count = 1;
        for (int d = 0; d < shape.length; ++d) {
            int r = next(16);
            shape.data[d] = r == 0 ? 0 : (r == 1 ? -1 - next(3) : 1 + next(6));  // some zero, some negative
            count = shape.data[d] <= 0 || count == 0 ? 0 : count * shape.data[d];
        }
        quvcuda::cuarray<float> data;
        data.resize(static_cast<int>(count));
        for (long j = 0; j < count; ++j) data.data[j] = static_cast<float>(k) + static_cast<float>(j) / 1024.0f;
        print_shape(k, shape);
        std::printf("\n");
        if (quvcuda::fwrite_ndarray(fp, &shape, &data) != 1) status = 1;
    }
    if (std::fclose(fp) != 0) status = 1;
    return status;
}

int copy(const char* in, const char* out) {
    FILE* fi = std::fopen(in, "rb");
    FILE* fo = std::fopen(out, "wb");
    if (fi == nullptr || fo == nullptr) {
        if (fi != nullptr) std::fclose(fi);
        if (fo != nullptr) std::fclose(fo);
        return 1;
    }
    int status = 1, k = 0, written = 1;
    for (;; ++k) {
        quvcuda::cuarray<int> shape;
        quvcuda::cuarray<float> data;
        status = quvcuda::fread_ndarray(fi, &shape, &data);
        if (status != 1) break;
        // fwrite_ndarray wants the buffer a zero-dimensional shape describes: one element.
        if (shape.length == 0) data.resize(1);
        double sum = 0;
        for (int j = 0; j < data.length; ++j) sum += data.data[j];
        print_shape(k, shape);
        std::printf(" sum %.17g\n", sum);
        if (quvcuda::fwrite_ndarray(fo, &shape, &data) != 1) written = 0;
    }
    std::printf("end %d\n", status);
    std::fclose(fi);
    if (std::fclose(fo) != 0) written = 0;
    return status == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "gen") == 0)
        return gen(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "copy") == 0) return copy(argv[2], argv[3]);
    std::fprintf(stderr, "usage: ndarray_roundtrip gen OUT SEED N | copy IN OUT\n");
    return 2;
}
