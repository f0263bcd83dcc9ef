// SPDX-License-Identifier: Apache-2.0
// The array file: fwrite_ndarray byte for byte, fread_ndarray round trips and bad input.
#include "helpers.hpp"

#include <quvcuda/quvcu_random.hpp>
#include <quvcuda/quvcuarray_dops.hpp>

#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>

using namespace quvcuda;

namespace {

template <class T>
cuarray<T> make(std::vector<T> v) {
    cuarray<T> a;
    a.resize(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.data);
    return a;
}

std::string temp_path(const char* name) {
    return ::testing::TempDir() + "quvcuda_" + std::to_string(static_cast<long>(::getpid())) + "_" + name;
}

std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void append_i32(std::vector<unsigned char>& b, std::int32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFF));
}
void append_f32(std::vector<unsigned char>& b, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    append_i32(b, static_cast<std::int32_t>(u));
}

FILE* open_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return std::fopen(path.c_str(), "rb");
}

}  // namespace

TEST(Ndarray, WritesRecordsByteForByte) {
    struct row {
        std::vector<int> shape;
        int nshape;  // length of the shape array (may differ from shape.size() for the empty shape)
        std::vector<float> data;
        int status;
        std::string printed;
        std::vector<std::int32_t> header;  // expected ndim and extents (empty: nothing written)
    } rows[] = {
        {{2, 3}, 2, {1, 2, 3, 4, 5, 6}, 1, "", {2, 2, 3}},
        {{4, 0}, 2, {}, 1, "", {2, 4, 0}},
        {{4, 0}, 2, {1, 2, 3, 4}, -2, "fwrite_ndarray: buffer is size 4, while shape is size 0\n", {}},
        {{}, 0, {7}, 1, "", {0}},
        {{}, 0, {}, -2, "fwrite_ndarray: buffer is size 0, while shape is size 1\n", {}},
        {{2, 3}, 2, {1, 2, 3, 4, 5}, -2, "fwrite_ndarray: buffer is size 5, while shape is size 6\n", {}},
        {{3, -1}, 2, {}, 1, "", {2, 3, -1}},
    };
    std::string path = temp_path("write.bin");
    for (const row& r : rows) {
        cuarray<int> shape = make(r.shape);
        cuarray<float> data = make(r.data);
        FILE* f = std::fopen(path.c_str(), "wb");
        int status = 0;
        EXPECT_EQ(qtest::capture_stdout([&] { status = fwrite_ndarray(f, &shape, &data); }), r.printed);
        std::fclose(f);
        EXPECT_EQ(status, r.status);
        std::vector<unsigned char> want;
        for (std::int32_t v : r.header) append_i32(want, v);
        if (!r.header.empty() && r.header[0] > 0 && !r.data.empty())
            for (float x : r.data) append_f32(want, x);
        EXPECT_EQ(file_bytes(path), want);
    }
    std::remove(path.c_str());
}

TEST(Ndarray, NullStreamAndFailedWritesAreReported) {
    cuarray<int> shape = make<int>({2});
    cuarray<float> data = make<float>({1, 2});
    int status = 0;
    EXPECT_EQ(qtest::capture_stdout([&] { status = fwrite_ndarray<float>(nullptr, &shape, &data); }),
              "fwrite_ndarray: fp=NULL\n");
    EXPECT_EQ(status, -1);
    std::string path = temp_path("readonly.bin");
    std::fclose(std::fopen(path.c_str(), "wb"));
    FILE* ro = std::fopen(path.c_str(), "rb");  // writes to a read-only stream fail
    EXPECT_EQ(fwrite_ndarray(ro, &shape, &data), -3);
    std::fclose(ro);
    std::remove(path.c_str());
}

TEST(Ndarray, RecordsRoundTripOneAfterAnother) {
    std::string path = temp_path("roundtrip.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    cuarray<int> s1 = make<int>({2, 3}), s2 = make<int>({4, 0}), s3 = make<int>({3});
    cuarray<float> d1 = make<float>({1, 2, 3, 4, 5, 6}), d2, d3 = make<float>({-1.5f, 0, 1e30f});
    ASSERT_EQ(fwrite_ndarray(f, &s1, &d1), 1);
    ASSERT_EQ(fwrite_ndarray(f, &s2, &d2), 1);
    ASSERT_EQ(fwrite_ndarray(f, &s3, &d3), 1);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    cuarray<int> shape;
    cuarray<float> data;
    struct want {
        std::vector<int> shape;
        std::vector<float> data;
    } wants[] = {{{2, 3}, {1, 2, 3, 4, 5, 6}}, {{4, 0}, {}}, {{3}, {-1.5f, 0, 1e30f}}};
    for (const want& w : wants) {
        ASSERT_EQ(fread_ndarray(f, &shape, &data), 1);
        EXPECT_EQ(std::vector<int>(shape.data, shape.data + shape.length), w.shape);
        EXPECT_EQ(data.length, static_cast<int>(w.data.size()));
        if (data.length) {
            EXPECT_EQ(std::vector<float>(data.data, data.data + data.length), w.data);
        }
    }
    EXPECT_EQ(fread_ndarray(f, &shape, &data), 0);  // clean end of the file
    EXPECT_EQ(shape.length, 0);
    EXPECT_EQ(data.data, nullptr);
    std::fclose(f);
    std::remove(path.c_str());
}

TEST(Ndarray, BadRecordsAreRefusedAndLeaveBothOutputsEmpty) {
    auto rec = [](std::vector<std::int32_t> ints) {
        std::vector<unsigned char> b;
        for (std::int32_t v : ints) append_i32(b, v);
        return b;
    };
    // A good record of 12 bytes (one extent of 1, one float) before the bad one moves the
    // line's record index and byte offset.
    auto after_good = [&](std::vector<std::int32_t> ints) {
        std::vector<std::int32_t> all{1, 1, 0};
        all.insert(all.end(), ints.begin(), ints.end());
        return rec(all);
    };
    struct row {
        const char* what;
        std::vector<unsigned char> bytes;
        int good_before;
        int status;
        std::string printed;
    } rows[] = {
        {"half a count", {2, 0}, 0, -2,
         "fread_ndarray: record 0 at byte offset 0: truncated record (dimension count): 2 of 4 bytes\n"},
        {"negative ndim", rec({-1}), 0, -3, "fread_ndarray: record 0 at byte offset 0: negative dimension count -1\n"},
        {"missing extent", rec({2, 3}), 0, -2,
         "fread_ndarray: record 0 at byte offset 0: truncated record (extents): 1 of 2 extents\n"},
        {"short elements", rec({1, 3, 0, 0}), 0, -2,
         "fread_ndarray: record 0 at byte offset 0: truncated record (elements): 2 of 3 elements\n"},
        {"huge count", rec({2, 65536, 65536}), 0, -4,
         "fread_ndarray: record 0 at byte offset 0: record too large (4294967296 elements, at most 2147483647)\n"},
        // claims 2^30 elements but holds one: refused without reserving the claimed size
        {"large claim", rec({1, 1 << 30, 0}), 0, -2,
         "fread_ndarray: record 0 at byte offset 0: truncated record (elements): 1 of 1073741824 elements\n"},
        {"huge ndim", rec({INT32_MAX, 1}), 0, -2,
         "fread_ndarray: record 0 at byte offset 0: truncated record (extents): 1 of 2147483647 extents\n"},
        {"second record cut", after_good({2, 4}), 1, -2,
         "fread_ndarray: record 1 at byte offset 12: truncated record (extents): 1 of 2 extents\n"},
        {"second record negative", after_good({-7}), 1, -3,
         "fread_ndarray: record 1 at byte offset 12: negative dimension count -7\n"},
    };
    std::string path = temp_path("bad.bin");
    for (const row& r : rows) {
        FILE* f = open_bytes(path, r.bytes);
        cuarray<int> shape = make<int>({9, 9});
        cuarray<float> data = make<float>({9});
        for (int k = 0; k < r.good_before; ++k) ASSERT_EQ(fread_ndarray(f, &shape, &data), 1) << r.what;
        int status = 0;
        EXPECT_EQ(qtest::capture_stdout([&] { status = fread_ndarray(f, &shape, &data); }), r.printed) << r.what;
        EXPECT_EQ(status, r.status) << r.what;
        EXPECT_EQ(shape.length, 0) << r.what;
        EXPECT_EQ(shape.data, nullptr) << r.what;
        EXPECT_EQ(data.length, 0) << r.what;
        EXPECT_EQ(data.data, nullptr) << r.what;
        std::fclose(f);
    }
    std::remove(path.c_str());
    cuarray<int> shape;
    cuarray<float> data;
    EXPECT_EQ(qtest::capture_stdout([&] { EXPECT_EQ(fread_ndarray<float>(nullptr, &shape, &data), -1); }),
              "fread_ndarray: null stream or output\n");
}

TEST(Ndarray, ReadErrorsAreNotTheEndOfTheFile) {
    // A stream open for writing only cannot be read: that is an error (-5 and a line), not a
    // clean end of the file, so a loop `while (fread_ndarray(...) == 1)` can tell the two.
    std::string path = temp_path("writeonly.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    cuarray<int> s1 = make<int>({2});
    cuarray<float> d1 = make<float>({1, 2});
    ASSERT_EQ(fwrite_ndarray(f, &s1, &d1), 1);
    cuarray<int> shape = make<int>({9});
    cuarray<float> data = make<float>({9});
    int status = 0;
    EXPECT_EQ(qtest::capture_stdout([&] { status = fread_ndarray(f, &shape, &data); }),
              "fread_ndarray: record at byte offset 16: read error\n");
    EXPECT_EQ(status, -5);
    EXPECT_EQ(shape.length, 0);
    EXPECT_EQ(data.length, 0);
    std::fclose(f);
    std::remove(path.c_str());
}

// A pipe cannot tell where a record starts: the line says so.
TEST(Ndarray, APipeGivesNoByteOffset) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<unsigned char> bytes;
    for (std::int32_t v : {1, 2, 0}) append_i32(bytes, v);  // two elements announced, one sent
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    FILE* f = fdopen(fds[0], "rb");
    ASSERT_NE(f, nullptr);
    cuarray<int> shape;
    cuarray<float> data;
    int status = 0;
    EXPECT_EQ(qtest::capture_stdout([&] { status = fread_ndarray(f, &shape, &data); }),
              "fread_ndarray: record at an unknown offset: truncated record (elements): 1 of 2 elements\n");
    EXPECT_EQ(status, -2);
    std::fclose(f);
}

TEST(Ndarray, MissingDataIsRefusedAndNothingIsWritten) {
    std::string path = temp_path("nodata.bin");
    cuarray<int> shape = make<int>({3});
    cuarray<float> data;
    data.length = 3;  // elements claimed, no block
    cuarray<int> no_extents;
    no_extents.length = 1;
    cuarray<float> one = make<float>({1});
    FILE* f = std::fopen(path.c_str(), "wb");
    int status = 0;
    EXPECT_EQ(qtest::capture_stdout([&] { status = fwrite_ndarray(f, &shape, &data); }),
              "fwrite_ndarray: shape or buffer has elements but no data\n");
    EXPECT_EQ(status, -1);
    qtest::capture_stdout([&] { status = fwrite_ndarray(f, &no_extents, &one); });
    EXPECT_EQ(status, -1);
    std::fclose(f);
    EXPECT_TRUE(file_bytes(path).empty());
    data.length = 0;
    no_extents.length = 0;
    std::remove(path.c_str());
}

TEST(Ndarray, EveryWrittenRecordReadsBack) {
    // Random shapes, including empty (ndim 0), zero and negative extents: what the writer
    // accepts, the reader gives back as written. A zero-dimensional record carries no
    // element (its buffer of one element is not stored), and a record with an extent of 0
    // or less carries none either.
    std::string path = temp_path("property.bin");
    int seed = 2024;
    auto next = [&](int n) { return static_cast<int>(dpr32_randf(&seed) * static_cast<float>(n)) % n; };
    struct written {
        std::vector<int> shape;
        std::vector<float> data;
    };
    std::vector<written> records;
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int r = 0; r < 400; ++r) {
        written w;
        const int ndim = next(5);
        for (int k = 0; k < ndim; ++k) {
            const int kind = next(10);
            w.shape.push_back(kind == 0 ? 0 : kind == 1 ? -1 - next(3) : 1 + next(6));
        }
        long count = 1;
        for (int e : w.shape) count = e <= 0 ? 0 : count * e;
        for (long i = 0; i < count; ++i) w.data.push_back(dpr32_randnf(&seed));
        cuarray<int> shape = make(w.shape);
        cuarray<float> data = make(w.data);
        ASSERT_EQ(fwrite_ndarray(f, &shape, &data), 1) << r;
        if (ndim == 0) w.data.clear();  // the count alone is written
        records.push_back(w);
    }
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    for (std::size_t r = 0; r < records.size(); ++r) {
        cuarray<int> shape;
        cuarray<float> data;
        ASSERT_EQ(fread_ndarray(f, &shape, &data), 1) << r;
        EXPECT_EQ(std::vector<int>(shape.data, shape.data + shape.length), records[r].shape) << r;
        ASSERT_EQ(data.length, static_cast<int>(records[r].data.size())) << r;
        for (int i = 0; i < data.length; ++i) ASSERT_EQ(qtest::bits(data.data[i]), qtest::bits(records[r].data[i]));
    }
    cuarray<int> shape;
    cuarray<float> data;
    EXPECT_EQ(fread_ndarray(f, &shape, &data), 0);
    std::fclose(f);
    std::remove(path.c_str());
}

TEST(Ndarray, AnIndependentReaderSeesTheDocumentedBytes) {
    if (std::system("python3 -c 'import struct' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    std::string path = temp_path("python.bin");
    FILE* f = std::fopen(path.c_str(), "wb");
    cuarray<int> s1 = make<int>({2, 3}), s2 = make<int>({2});
    cuarray<float> d1 = make<float>({0.5f, 1, 2, 3, 4, -6.25f}), d2 = make<float>({1e-3f, 7});
    fwrite_ndarray(f, &s1, &d1);
    fwrite_ndarray(f, &s2, &d2);
    std::fclose(f);
    std::string out_path = temp_path("python.txt");
    std::string cmd = "python3 -c \"import struct,sys\n"
                      "b=open(sys.argv[1],'rb').read(); o=0\n"
                      "while o<len(b):\n"
                      "  n,=struct.unpack_from('<i',b,o); o+=4\n"
                      "  e=struct.unpack_from('<%di'%n,b,o); o+=4*n\n"
                      "  c=1\n"
                      "  for x in e: c*=x\n"
                      "  v=struct.unpack_from('<%df'%c,b,o); o+=4*c\n"
                      "  print(list(e), ' '.join(repr(x) for x in v))\n"
                      "\" " + path + " > " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "[2, 3] 0.5 1.0 2.0 3.0 4.0 -6.25\n[2] 0.0010000000474974513 7.0\n");
    std::remove(path.c_str());
    std::remove(out_path.c_str());
}
