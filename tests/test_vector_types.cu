// SPDX-License-Identifier: Apache-2.0
// The built-in vector types: size, alignment, member type and offsets, and what make_*
// stores. Built on both backends: under nvcc the same table is checked against the
// toolkit's own types, so the table itself is the layout a GPU build has.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// long4, double4 ... are deprecated; their layout is still checked.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

struct layout_row {
    std::string name;
    std::size_t size, align;
    std::size_t members, member_size;
    bool member_type_ok;
    std::vector<std::size_t> offsets;  // of x, y, z, w
    bool make_stores_in_order;         // make_T(v0, v1, ...) puts v_i in member i, bytes as an array
    bool make_keeps_sign;              // a negative value (signed types) or the top value survives
};

template <class V, class M, std::size_t N, class Make>
layout_row row(const char* name, Make make) {
    layout_row r{name, sizeof(V), alignof(V), N, sizeof(M), false, {}, false, false};
    // Distinct values in each member; a negative last one for the signed types, the largest for the unsigned.
    M vals[4] = {M(1), M(2), M(3), M(4)};
    if constexpr (std::is_signed_v<M> || std::is_floating_point_v<M>) vals[N - 1] = M(-5);
    else vals[N - 1] = static_cast<M>(~M(0));
    V v;
    if constexpr (N == 1) {
        r.member_type_ok = std::is_same_v<decltype(V::x), M>;
        r.offsets = {offsetof(V, x)};
        v = make(vals[0]);
    } else if constexpr (N == 2) {
        r.member_type_ok = std::is_same_v<decltype(V::x), M> && std::is_same_v<decltype(V::y), M>;
        r.offsets = {offsetof(V, x), offsetof(V, y)};
        v = make(vals[0], vals[1]);
    } else if constexpr (N == 3) {
        r.member_type_ok = std::is_same_v<decltype(V::x), M> && std::is_same_v<decltype(V::z), M>;
        r.offsets = {offsetof(V, x), offsetof(V, y), offsetof(V, z)};
        v = make(vals[0], vals[1], vals[2]);
    } else {
        r.member_type_ok = std::is_same_v<decltype(V::x), M> && std::is_same_v<decltype(V::w), M>;
        r.offsets = {offsetof(V, x), offsetof(V, y), offsetof(V, z), offsetof(V, w)};
        v = make(vals[0], vals[1], vals[2], vals[3]);
    }
    M got[4];
    std::memcpy(got, &v, N * sizeof(M));
    r.make_stores_in_order = std::memcmp(got, vals, N * sizeof(M)) == 0;
    r.make_keeps_sign = got[N - 1] == vals[N - 1];
    return r;
}

// Size, alignment, member count and member size of every type, as CUDA 13 lays them out
// on a 64-bit system.
struct expected {
    const char* name;
    std::size_t size, align, members, member_size;
};

#define ROW(V, M, N) row<V, M, N>(#V, [](auto... a) { return make_##V(a...); })

}  // namespace

TEST(VectorTypes, LayoutAndMakeMatchTheDevice) {
    const std::vector<layout_row> got = {
        ROW(char1, signed char, 1), ROW(char2, signed char, 2), ROW(char3, signed char, 3), ROW(char4, signed char, 4),
        ROW(uchar1, unsigned char, 1), ROW(uchar2, unsigned char, 2), ROW(uchar3, unsigned char, 3), ROW(uchar4, unsigned char, 4),
        ROW(short1, short, 1), ROW(short2, short, 2), ROW(short3, short, 3), ROW(short4, short, 4),
        ROW(ushort1, unsigned short, 1), ROW(ushort2, unsigned short, 2), ROW(ushort3, unsigned short, 3), ROW(ushort4, unsigned short, 4),
        ROW(int1, int, 1), ROW(int2, int, 2), ROW(int3, int, 3), ROW(int4, int, 4),
        ROW(uint1, unsigned int, 1), ROW(uint2, unsigned int, 2), ROW(uint3, unsigned int, 3), ROW(uint4, unsigned int, 4),
        ROW(long1, long, 1), ROW(long2, long, 2), ROW(long3, long, 3), ROW(long4, long, 4),
        ROW(long4_16a, long, 4), ROW(long4_32a, long, 4),
        ROW(ulong1, unsigned long, 1), ROW(ulong2, unsigned long, 2), ROW(ulong3, unsigned long, 3), ROW(ulong4, unsigned long, 4),
        ROW(ulong4_16a, unsigned long, 4), ROW(ulong4_32a, unsigned long, 4),
        ROW(longlong1, long long, 1), ROW(longlong2, long long, 2), ROW(longlong3, long long, 3), ROW(longlong4, long long, 4),
        ROW(longlong4_16a, long long, 4), ROW(longlong4_32a, long long, 4),
        ROW(ulonglong1, unsigned long long, 1), ROW(ulonglong2, unsigned long long, 2), ROW(ulonglong3, unsigned long long, 3),
        ROW(ulonglong4, unsigned long long, 4), ROW(ulonglong4_16a, unsigned long long, 4), ROW(ulonglong4_32a, unsigned long long, 4),
        ROW(float1, float, 1), ROW(float2, float, 2), ROW(float3, float, 3), ROW(float4, float, 4),
        ROW(double1, double, 1), ROW(double2, double, 2), ROW(double3, double, 3), ROW(double4, double, 4),
        ROW(double4_16a, double, 4), ROW(double4_32a, double, 4),
    };
    const expected want[] = {
        {"char1", 1, 1, 1, 1},       {"char2", 2, 2, 2, 1},         {"char3", 3, 1, 3, 1},          {"char4", 4, 4, 4, 1},
        {"uchar1", 1, 1, 1, 1},      {"uchar2", 2, 2, 2, 1},        {"uchar3", 3, 1, 3, 1},         {"uchar4", 4, 4, 4, 1},
        {"short1", 2, 2, 1, 2},      {"short2", 4, 4, 2, 2},        {"short3", 6, 2, 3, 2},         {"short4", 8, 8, 4, 2},
        {"ushort1", 2, 2, 1, 2},     {"ushort2", 4, 4, 2, 2},       {"ushort3", 6, 2, 3, 2},        {"ushort4", 8, 8, 4, 2},
        {"int1", 4, 4, 1, 4},        {"int2", 8, 8, 2, 4},          {"int3", 12, 4, 3, 4},          {"int4", 16, 16, 4, 4},
        {"uint1", 4, 4, 1, 4},       {"uint2", 8, 8, 2, 4},         {"uint3", 12, 4, 3, 4},         {"uint4", 16, 16, 4, 4},
        {"long1", 8, 8, 1, 8},       {"long2", 16, 16, 2, 8},       {"long3", 24, 8, 3, 8},         {"long4", 32, 16, 4, 8},
        {"long4_16a", 32, 16, 4, 8}, {"long4_32a", 32, 32, 4, 8},
        {"ulong1", 8, 8, 1, 8},      {"ulong2", 16, 16, 2, 8},      {"ulong3", 24, 8, 3, 8},        {"ulong4", 32, 16, 4, 8},
        {"ulong4_16a", 32, 16, 4, 8}, {"ulong4_32a", 32, 32, 4, 8},
        {"longlong1", 8, 8, 1, 8},   {"longlong2", 16, 16, 2, 8},   {"longlong3", 24, 8, 3, 8},     {"longlong4", 32, 16, 4, 8},
        {"longlong4_16a", 32, 16, 4, 8}, {"longlong4_32a", 32, 32, 4, 8},
        {"ulonglong1", 8, 8, 1, 8},  {"ulonglong2", 16, 16, 2, 8},  {"ulonglong3", 24, 8, 3, 8},
        {"ulonglong4", 32, 16, 4, 8}, {"ulonglong4_16a", 32, 16, 4, 8}, {"ulonglong4_32a", 32, 32, 4, 8},
        {"float1", 4, 4, 1, 4},      {"float2", 8, 8, 2, 4},        {"float3", 12, 4, 3, 4},        {"float4", 16, 16, 4, 4},
        {"double1", 8, 8, 1, 8},     {"double2", 16, 16, 2, 8},     {"double3", 24, 8, 3, 8},       {"double4", 32, 16, 4, 8},
        {"double4_16a", 32, 16, 4, 8}, {"double4_32a", 32, 32, 4, 8},
    };
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const layout_row& g = got[i];
        const expected& w = want[i];
        SCOPED_TRACE(g.name);
        ASSERT_EQ(g.name, w.name);
        EXPECT_EQ(g.size, w.size);
        EXPECT_EQ(g.align, w.align);
        EXPECT_EQ(g.members, w.members);
        EXPECT_EQ(g.member_size, w.member_size);
        EXPECT_TRUE(g.member_type_ok);
        for (std::size_t m = 0; m < g.offsets.size(); ++m) EXPECT_EQ(g.offsets[m], m * w.member_size) << "member " << m;
        EXPECT_TRUE(g.make_stores_in_order);
        EXPECT_TRUE(g.make_keeps_sign);
    }
}
