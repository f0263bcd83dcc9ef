// SPDX-License-Identifier: Apache-2.0
// CUDA's built-in vector types on the host backend: char1 .. double4 with the sizes,
// alignments and member layout nvcc gives them (x, y, z, w in that order, no padding
// between members), so that a struct holding them, or a buffer of them copied to and from
// a file or a GPU build, has the same bytes. Also the make_* functions, make_uint3
// included (uint3 and dim3 themselves are declared by quvcuda/host/types.hpp; dim3 has
// no make_ function).
//
// long4, ulong4, longlong4, ulonglong4 and double4 are deprecated, as in CUDA 13, in
// favour of the *_16a (16-byte aligned, the old layout) and *_32a (32-byte aligned)
// types; defining __NV_NO_VECTOR_DEPRECATION_DIAG silences the warning, as it does with the
// toolkit. Their make_ functions are not deprecated themselves.
//
// Reached from the host runtime's device language, so that every kernel source of the
// host backend sees these types, as every .cu file does under nvcc (through
// quvcuda/host/device.hpp, which includes quvcuda/host/intrinsics.hpp and so this header).
#pragma once

#include <quvcuda/host/toolkit_check.hpp>

// uint3 and dim3.
#include <quvcuda/host/types.hpp>

#if defined(__NV_NO_VECTOR_DEPRECATION_DIAG)
#define QUVCU_VECTOR_DEPRECATED(msg)
#else
#define QUVCU_VECTOR_DEPRECATED(msg) [[deprecated(msg)]]
#endif

// QUVCU_VECn(name, T, align): a vector type of n members of type T, aligned to align bytes.
#define QUVCU_VEC1(name, T, A)                                          \
    struct alignas(A) name {                                            \
        T x;                                                            \
    };                                                                  \
    inline constexpr name make_##name(T x) { return name{x}; }
#define QUVCU_VEC2(name, T, A)                                          \
    struct alignas(A) name {                                            \
        T x, y;                                                         \
    };                                                                  \
    inline constexpr name make_##name(T x, T y) { return name{x, y}; }
#define QUVCU_VEC3(name, T, A)                                          \
    struct alignas(A) name {                                            \
        T x, y, z;                                                      \
    };                                                                  \
    inline constexpr name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define QUVCU_VEC4(name, T, A, ...)                                     \
    struct __VA_ARGS__ alignas(A) name {                                \
        T x, y, z, w;                                                   \
    };                                                                  \
    inline constexpr name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

QUVCU_VEC1(char1, signed char, 1)
QUVCU_VEC2(char2, signed char, 2)
QUVCU_VEC3(char3, signed char, 1)
QUVCU_VEC4(char4, signed char, 4)
QUVCU_VEC1(uchar1, unsigned char, 1)
QUVCU_VEC2(uchar2, unsigned char, 2)
QUVCU_VEC3(uchar3, unsigned char, 1)
QUVCU_VEC4(uchar4, unsigned char, 4)

QUVCU_VEC1(short1, short, 2)
QUVCU_VEC2(short2, short, 4)
QUVCU_VEC3(short3, short, 2)
QUVCU_VEC4(short4, short, 8)
QUVCU_VEC1(ushort1, unsigned short, 2)
QUVCU_VEC2(ushort2, unsigned short, 4)
QUVCU_VEC3(ushort3, unsigned short, 2)
QUVCU_VEC4(ushort4, unsigned short, 8)

QUVCU_VEC1(int1, int, 4)
QUVCU_VEC2(int2, int, 8)
QUVCU_VEC3(int3, int, 4)
QUVCU_VEC4(int4, int, 16)
QUVCU_VEC1(uint1, unsigned int, 4)
QUVCU_VEC2(uint2, unsigned int, 8)
QUVCU_VEC4(uint4, unsigned int, 16)
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }

// long is 8 bytes on the LP64 systems this backend runs on: long2 is 16-byte aligned.
QUVCU_VEC1(long1, long int, alignof(long int))
QUVCU_VEC2(long2, long int, 2 * sizeof(long int))
QUVCU_VEC3(long3, long int, alignof(long int))
QUVCU_VEC1(ulong1, unsigned long int, alignof(unsigned long int))
QUVCU_VEC2(ulong2, unsigned long int, 2 * sizeof(unsigned long int))
QUVCU_VEC3(ulong3, unsigned long int, alignof(unsigned long int))

QUVCU_VEC1(longlong1, long long int, 8)
QUVCU_VEC2(longlong2, long long int, 16)
QUVCU_VEC3(longlong3, long long int, 8)
QUVCU_VEC1(ulonglong1, unsigned long long int, 8)
QUVCU_VEC2(ulonglong2, unsigned long long int, 16)
QUVCU_VEC3(ulonglong3, unsigned long long int, 8)

QUVCU_VEC1(float1, float, 4)
QUVCU_VEC2(float2, float, 8)
QUVCU_VEC3(float3, float, 4)
QUVCU_VEC4(float4, float, 16)

QUVCU_VEC1(double1, double, 8)
QUVCU_VEC2(double2, double, 16)
QUVCU_VEC3(double3, double, 8)

// The four-member 8-byte types: the deprecated 16-byte aligned names and the two explicit
// alignments.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
QUVCU_VEC4(long4, long int, 16, QUVCU_VECTOR_DEPRECATED("use long4_16a or long4_32a"))
QUVCU_VEC4(ulong4, unsigned long int, 16, QUVCU_VECTOR_DEPRECATED("use ulong4_16a or ulong4_32a"))
QUVCU_VEC4(longlong4, long long int, 16, QUVCU_VECTOR_DEPRECATED("use longlong4_16a or longlong4_32a"))
QUVCU_VEC4(ulonglong4, unsigned long long int, 16, QUVCU_VECTOR_DEPRECATED("use ulonglong4_16a or ulonglong4_32a"))
QUVCU_VEC4(double4, double, 16, QUVCU_VECTOR_DEPRECATED("use double4_16a or double4_32a"))
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
QUVCU_VEC4(long4_16a, long int, 16)
QUVCU_VEC4(long4_32a, long int, 32)
QUVCU_VEC4(ulong4_16a, unsigned long int, 16)
QUVCU_VEC4(ulong4_32a, unsigned long int, 32)
QUVCU_VEC4(longlong4_16a, long long int, 16)
QUVCU_VEC4(longlong4_32a, long long int, 32)
QUVCU_VEC4(ulonglong4_16a, unsigned long long int, 16)
QUVCU_VEC4(ulonglong4_32a, unsigned long long int, 32)
QUVCU_VEC4(double4_16a, double, 16)
QUVCU_VEC4(double4_32a, double, 32)

#undef QUVCU_VEC1
#undef QUVCU_VEC2
#undef QUVCU_VEC3
#undef QUVCU_VEC4
#undef QUVCU_VECTOR_DEPRECATED

// The layouts a GPU build has (a 64-bit host: long is 8 bytes).
static_assert(sizeof(long int) == 8, "the host backend's vector types assume an LP64 host");
static_assert(sizeof(char1) == 1 && alignof(char1) == 1 && sizeof(char2) == 2 && alignof(char2) == 2, "char1/2");
static_assert(sizeof(char3) == 3 && alignof(char3) == 1 && sizeof(char4) == 4 && alignof(char4) == 4, "char3/4");
static_assert(sizeof(uchar3) == 3 && alignof(uchar3) == 1 && sizeof(uchar4) == 4 && alignof(uchar4) == 4, "uchar3/4");
static_assert(sizeof(short2) == 4 && alignof(short2) == 4 && sizeof(short3) == 6 && alignof(short3) == 2, "short2/3");
static_assert(sizeof(short4) == 8 && alignof(short4) == 8 && sizeof(ushort4) == 8 && alignof(ushort4) == 8, "short4");
static_assert(sizeof(int2) == 8 && alignof(int2) == 8 && sizeof(int3) == 12 && alignof(int3) == 4, "int2/3");
static_assert(sizeof(int4) == 16 && alignof(int4) == 16 && sizeof(uint4) == 16 && alignof(uint4) == 16, "int4");
static_assert(sizeof(uint3) == 12 && alignof(uint3) == 4 && sizeof(dim3) == 12 && alignof(dim3) == 4, "uint3, dim3");
static_assert(sizeof(long2) == 16 && alignof(long2) == 16 && sizeof(long3) == 24 && alignof(long3) == 8, "long2/3");
static_assert(sizeof(longlong2) == 16 && alignof(longlong2) == 16 && sizeof(longlong3) == 24, "longlong2/3");
static_assert(sizeof(float2) == 8 && alignof(float2) == 8 && sizeof(float3) == 12 && alignof(float3) == 4, "float2/3");
static_assert(sizeof(float4) == 16 && alignof(float4) == 16, "float4");
static_assert(sizeof(double2) == 16 && alignof(double2) == 16 && sizeof(double3) == 24 && alignof(double3) == 8, "double2/3");
static_assert(sizeof(double4_16a) == 32 && alignof(double4_16a) == 16, "double4_16a");
static_assert(sizeof(double4_32a) == 32 && alignof(double4_32a) == 32, "double4_32a");
static_assert(sizeof(longlong4_32a) == 32 && alignof(longlong4_32a) == 32, "longlong4_32a");

