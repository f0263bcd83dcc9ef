// SPDX-License-Identifier: Apache-2.0
// The device functions of the host backend against values worked out from CUDA's
// definitions of them: edge values of each family (0, -1, the extremes of the type, NaN,
// infinities, ties of the rounding modes).
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>

namespace {

// Payload and sign of this NaN don't matter in the expected values, because same_float accepts any
// NaN for any other.
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr float finf = std::numeric_limits<float>::infinity();
constexpr double dnan = std::numeric_limits<double>::quiet_NaN();
constexpr double dinf = std::numeric_limits<double>::infinity();
// Equals 0x7F7FFFFF as bits, the last finite value. Rows use it where a directed rounding must
// stop short of infinity.
constexpr float flt_max = std::numeric_limits<float>::max();

// Same value and sign, or both NaN.
template <class T>
::testing::AssertionResult same_float(T got, T want) {
    // got != got holds only for a NaN, so the first half accepts two NaNs whatever their payloads.
    // The bit comparison then tells 0.0f from -0.0f, which == would call equal.
    if ((got != got && want != want) || qtest::bits(got) == qtest::bits(want)) return ::testing::AssertionSuccess();
    // Hexadecimal output shows every bit of the value, so a result one ulp off can't print the
    // same as the expected one.
    return ::testing::AssertionFailure() << std::hexfloat << got << " instead of " << want;
}

// One row of a table: a call, kept as a function pointer plus its arguments, and the result it
// must give. All rows of a table share R and A, so only functions of one signature can stand
// together.
template <class R, class... A>
struct call_row {
    // Points to the string literal that C builds, so the row owns nothing and copies freely.
    const char* what;
    R (*f)(A...);
    std::tuple<A...> args;
    R want;
};
// Runs each row's call and compares the result. The template arguments must be spelled out, result
// type first, since a nested braced list gives nothing to deduce them from: check_rows<unsigned,
// int, int, unsigned> takes functions of (int, int, unsigned) that return unsigned.
template <class R, class... A>
void check_rows(std::initializer_list<call_row<R, A...>> rows) {
    for (const auto& r : rows) {
        // std::apply unpacks the tuple into the parameters, so the same loop serves functions of
        // one, two or three arguments.
        const R got = std::apply(r.f, r.args);
        // Floating results can't go through EXPECT_EQ: it would fail NaN against NaN and pass -0.0
        // for 0.0. Both branches are non-fatal, so one bad row doesn't hide those after it.
        if constexpr (std::is_floating_point_v<R>) EXPECT_TRUE(same_float(got, r.want)) << r.what;
        else EXPECT_EQ(got, r.want) << r.what;
    }
}
// Expands to the first three initialisers of a call_row, and the expected value follows as the
// fourth. C(__clz, 1), 31 becomes "__clz(1)", __clz, std::make_tuple(1), 31. The arguments are
// stringized unexpanded, so a failure names INT_MIN rather than its number.
#define C(f, ...) #f "(" #__VA_ARGS__ ")", f, std::make_tuple(__VA_ARGS__)

// Bit i of the result is bit 31 - i of x (63 - i), straight from the definition.
template <class U>
U reversed(U x) {
    // U has to be unsigned, so that the shift into the top bit is well defined. For a 32-bit x of
    // 1 only i = 0 finds a set bit, which lands on bit 31 and gives 0x80000000.
    U r = 0;
    for (int i = 0; i < int(sizeof(U) * 8); ++i)
        if ((x >> i) & 1u) r |= U(1) << (sizeof(U) * 8 - 1 - i);
    return r;
}

}  // namespace

// Zero is the special input here: it has no set bit, so the leading-zero count is the full width
// and the find-first-set result is 0. Otherwise __ffs counts positions from 1. For 0x00010000 only
// bit 16 is set, which leaves 31 - 16 = 15 zeros above it and makes it position 17.
TEST(Intrinsics, BitCounts) {
    check_rows<int, int>({
        {C(__clz, 0), 32}, {C(__clz, 1), 31}, {C(__clz, -1), 0}, {C(__clz, INT_MIN), 0}, {C(__clz, 0x00010000), 15},
        {C(__ffs, 0), 0}, {C(__ffs, 1), 1}, {C(__ffs, -1), 1}, {C(__ffs, INT_MIN), 32}, {C(__ffs, 6), 2}, {C(__ffs, 0x00010000), 17},
    });
    // 1LL << 40 has its only bit in the upper half, so code that looked at 32 bits would miss it:
    // 63 - 40 = 23 zeros above, position 41.
    check_rows<int, long long>({
        {C(__clzll, 0LL), 64}, {C(__clzll, 1LL), 63}, {C(__clzll, -1LL), 0}, {C(__clzll, LLONG_MIN), 0}, {C(__clzll, 1LL << 40), 23},
        {C(__ffsll, 0LL), 0}, {C(__ffsll, -1LL), 1}, {C(__ffsll, LLONG_MIN), 64}, {C(__ffsll, 1LL << 40), 41},
    });
    check_rows<int, unsigned>({
        {C(__popc, 0u), 0}, {C(__popc, 0xFFFFFFFFu), 32}, {C(__popc, 0x80000001u), 2}, {C(__popc, 0xF0F0u), 8},
    });
    // The shifted pattern fills bits 16 to 47, so both 32-bit halves have to contribute 16 to the
    // count.
    check_rows<int, unsigned long long>({
        {C(__popcll, 0ULL), 0}, {C(__popcll, ~0ULL), 64}, {C(__popcll, 0x8000000000000001ULL), 2}, {C(__popcll, 0xFFFFFFFFULL << 16), 32},
    });
}

TEST(Intrinsics, BitReversal) {
    // 0x12345678 can be checked by hand: reverse the order of the hex digits to 87654321, then the
    // bits in each digit (8 to 1, 7 to E, 6 to 6, 5 to A and so on), which gives 0x1E6A2C48.
    check_rows<unsigned, unsigned>({
        {C(__brev, 0u), 0u}, {C(__brev, 1u), 0x80000000u}, {C(__brev, 0xFFFFFFFFu), 0xFFFFFFFFu}, {C(__brev, 0x12345678u), 0x1E6A2C48u},
    });
    check_rows<unsigned long long, unsigned long long>({
        {C(__brevll, 1ULL), 0x8000000000000000ULL}, {C(__brevll, 0x00000000FFFFFFFFULL), 0xFFFFFFFF00000000ULL},
        {C(__brevll, 0x0123456789ABCDEFULL), 0xF7B3D591E6A2C480ULL},
    });
    // Every single bit, and a spread of patterns, against the definition.
    for (unsigned long long x = 1, y = 0x9E3779B97F4A7C15ULL; x != 0; x <<= 1, y = y * 6364136223846793005ULL + 1) {
        // x doubles until its bit is shifted out and it becomes 0, which makes 64 rounds. From bit
        // 32 on, unsigned(x) is 0, so those rounds repeat the zero case for __brev while __brevll
        // still sees a new bit.
        EXPECT_EQ(__brev(unsigned(x)), reversed(unsigned(x)));
        EXPECT_EQ(__brevll(x), reversed(x));
        // y steps through a multiply-and-add sequence that wraps modulo 2^64, so the patterns are
        // the same on every run and a failure can be repeated.
        EXPECT_EQ(__brev(unsigned(y)), reversed(unsigned(y))) << std::hex << y;
        EXPECT_EQ(__brevll(y), reversed(y)) << std::hex << y;
    }
}

TEST(Intrinsics, BytePermuteAndFunnelShifts) {
    const unsigned x = 0x03020100u, y = 0x07060504u;  // byte i of y:x holds i
    // Each hex digit of the selector picks one byte, the lowest digit filling the lowest byte of
    // the result. Because each source byte holds its own index, 0x1357 reads straight back as
    // 0x01030507.
    check_rows<unsigned, unsigned, unsigned, unsigned>({
        {C(__byte_perm, x, y, 0x3210u), x},
        {C(__byte_perm, x, y, 0x7654u), y},
        {C(__byte_perm, x, y, 0x1357u), 0x01030507u},
        {C(__byte_perm, 0x11223344u, 0u, 0x0123u), 0x44332211u},
        {C(__byte_perm, x, y, 0x000Fu), 0x00000007u},     // only the low three bits of each selector count
        {C(__byte_perm, x, y, 0xFFFF3210u), x},           // and only the low four selectors
    });
    const unsigned lo = 0x89ABCDEFu, hi = 0x01234567u;
    // Both shifts work on the 64-bit value hi:lo, 0x0123456789ABCDEF. The left one returns the
    // upper word after shifting, the right one the lower word. The plain forms take the amount
    // modulo 32, so 36 acts as 4 and 32 as 0. The forms ending in c clamp it at 32 instead, so 32
    // and above return the other word whole.
    check_rows<unsigned, unsigned, unsigned, unsigned>({
        {C(__funnelshift_l, lo, hi, 0u), hi},           {C(__funnelshift_l, lo, hi, 4u), 0x12345678u},
        {C(__funnelshift_l, lo, hi, 32u), hi},          {C(__funnelshift_l, lo, hi, 36u), 0x12345678u},
        {C(__funnelshift_lc, lo, hi, 4u), 0x12345678u}, {C(__funnelshift_lc, lo, hi, 32u), lo},
        {C(__funnelshift_lc, lo, hi, 0xFFFFFFFFu), lo},
        {C(__funnelshift_r, lo, hi, 0u), lo},           {C(__funnelshift_r, lo, hi, 4u), 0x789ABCDEu},
        {C(__funnelshift_r, lo, hi, 32u), lo},          {C(__funnelshift_r, lo, hi, 36u), 0x789ABCDEu},
        {C(__funnelshift_rc, lo, hi, 4u), 0x789ABCDEu}, {C(__funnelshift_rc, lo, hi, 32u), hi},
        {C(__funnelshift_rc, lo, hi, 100u), hi},
    });
}

TEST(Intrinsics, Multiplications) {
    // __mul24 sign-extends each operand from bit 23 before multiplying. __mulhi returns the upper
    // half of the signed 64-bit product: -2 * 3 is -6, whose upper word is all ones, hence -1, and
    // INT_MIN squared is 2^62, whose upper word is 2^30.
    check_rows<int, int, int>({
        {C(__mul24, 0x00FFFFFF, 0x00FFFFFF), 1},           // the 24-bit values are -1
        {C(__mul24, 0x7F000002, 3), 6},                    // the high byte is ignored
        {C(__mul24, 0x00800000, 2), -16777216},            // -2^23 * 2
        {C(__mul24, -1, 0x00400000), -4194304},
        {C(__mulhi, INT_MIN, INT_MIN), 0x40000000}, {C(__mulhi, -1, 1), -1}, {C(__mulhi, INT_MAX, 2), 0}, {C(__mulhi, -2, 3), -1},
        {C(__mulhi, 0, INT_MIN), 0},
    });
    // (2^24 - 1)^2 is 2^48 - 2^25 + 1, and its low 32 bits are 0xFE000001. For __umulhi, (2^32 -
    // 1)^2 is 2^64 - 2^33 + 1, whose upper word is 0xFFFFFFFE.
    check_rows<unsigned, unsigned, unsigned>({
        {C(__umul24, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFE000001u}, {C(__umul24, 0x01000003u, 5u), 15u},
        {C(__umulhi, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFEu}, {C(__umulhi, 0x80000000u, 2u), 1u}, {C(__umulhi, 0xFFFFFFFFu, 1u), 0u},
    });
    // LLONG_MIN * -1 is +2^63, which fits in the low word as an unsigned pattern, so the upper
    // word is 0 and not -1.
    check_rows<long long, long long, long long>({
        {C(__mul64hi, LLONG_MIN, LLONG_MIN), 1LL << 62}, {C(__mul64hi, -1LL, 1LL), -1}, {C(__mul64hi, LLONG_MIN, -1LL), 0},
        {C(__mul64hi, LLONG_MAX, 2LL), 0},
    });
    check_rows<unsigned long long, unsigned long long, unsigned long long>({
        {C(__umul64hi, ~0ULL, ~0ULL), ~0ULL - 1}, {C(__umul64hi, 1ULL << 63, 2ULL), 1ULL}, {C(__umul64hi, ~0ULL, 1ULL), 0ULL},
    });
}

TEST(Intrinsics, AveragesDifferencesMinMax) {
    // The sums must not overflow: INT_MAX averaged with itself has to stay INT_MAX. __hadd rounds
    // toward minus infinity and __rhadd adds one before halving, so the pair -1, 0 gives -1 and 0,
    // and __rhadd(-3, 0) is -2 / 2 = -1.
    check_rows<int, int, int>({
        {C(__hadd, INT_MAX, INT_MAX), INT_MAX}, {C(__hadd, INT_MIN, INT_MIN), INT_MIN}, {C(__hadd, -1, 0), -1},
        {C(__hadd, INT_MIN, INT_MAX), -1},
        {C(__rhadd, -1, 0), 0}, {C(__rhadd, INT_MAX, INT_MAX), INT_MAX}, {C(__rhadd, INT_MIN, INT_MAX), 0}, {C(__rhadd, -3, 0), -1},
    });
    // 0xFFFFFFFF would be -1 if read as signed, so these rows fail for a signed average or
    // comparison.
    check_rows<unsigned, unsigned, unsigned>({
        {C(__uhadd, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu}, {C(__uhadd, 0xFFFFFFFFu, 0u), 0x7FFFFFFFu},
        {C(__urhadd, 0xFFFFFFFFu, 0u), 0x80000000u}, {C(__urhadd, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu},
        {C(umin, 0xFFFFFFFFu, 0u), 0u}, {C(umax, 0xFFFFFFFFu, 1u), 0xFFFFFFFFu},
    });
    // The distance from INT_MIN to INT_MAX is 2^32 - 1, which only an unsigned result can hold.
    // Adding the third argument wraps: |-1 - 1| + 0xFFFFFFFF is 1.
    check_rows<unsigned, int, int, unsigned>({
        {C(__sad, INT_MIN, INT_MAX, 0u), 0xFFFFFFFFu}, {C(__sad, 5, 7, 10u), 12u}, {C(__sad, -1, 1, 0xFFFFFFFFu), 1u},
    });
    check_rows<unsigned, unsigned, unsigned, unsigned>({
        {C(__usad, 0u, 0xFFFFFFFFu, 1u), 0u}, {C(__usad, 9u, 4u, 1u), 6u},
    });
    check_rows<long long, long long, long long>({
        {C(llmin, LLONG_MIN, 0LL), LLONG_MIN}, {C(llmax, LLONG_MIN, -1LL), -1LL},
    });
    check_rows<unsigned long long, unsigned long long, unsigned long long>({
        {C(ullmin, ~0ULL, 1ULL), 1ULL}, {C(ullmax, ~0ULL, 1ULL), ~0ULL},
    });
}

TEST(Intrinsics, Reinterpretations) {
    check_rows<int, float>({{C(__float_as_int, -0.0f), INT_MIN}, {C(__float_as_int, 1.0f), 0x3F800000}, {C(__float_as_int, -finf), int(0xFF800000u)}});
    check_rows<unsigned, float>({{C(__float_as_uint, 1.0f), 0x3F800000u}, {C(__float_as_uint, -2.0f), 0xC0000000u}});
    // The integer 1 is the smallest subnormal float, so this row fails if subnormals are flushed
    // to zero.
    check_rows<float, int>({{C(__int_as_float, 0x7F800000), finf}, {C(__int_as_float, INT_MIN), -0.0f}, {C(__int_as_float, 1), 0x1p-149f}});
    check_rows<float, unsigned>({{C(__uint_as_float, 0xFFFFFFFFu), fnan}, {C(__uint_as_float, 0x7F7FFFFFu), flt_max}});
    check_rows<long long, double>({{C(__double_as_longlong, -0.0), LLONG_MIN}, {C(__double_as_longlong, 1.0), 0x3FF0000000000000LL}});
    check_rows<double, long long>({{C(__longlong_as_double, 0x3FF0000000000000LL), 1.0}, {C(__longlong_as_double, -1LL), dnan}});
    // Adding 2^-52 to 1.0 sets just the last mantissa bit, so the low word becomes 1 and the high
    // word stays 0x3FF00000.
    check_rows<int, double>({
        {C(__double2hiint, 1.0), 0x3FF00000}, {C(__double2loint, 1.0), 0}, {C(__double2hiint, -0.0), INT_MIN},
        {C(__double2loint, 1.0 + 0x1p-52), 1}, {C(__double2loint, __longlong_as_double(-1LL)), -1},
    });
    check_rows<double, int, int>({
        {C(__hiloint2double, 0x3FF00000, 1), 1.0 + 0x1p-52},
        {C(__hiloint2double, 0x3FF00000, -1), __longlong_as_double(0x3FF00000FFFFFFFFLL)},  // lo not sign-extended into hi
        {C(__hiloint2double, INT_MIN, 0), -0.0},
    });
}

TEST(Intrinsics, FloatToIntegerConversions) {
    // 2147483520 is 2^31 - 128, the largest float below 2^31. The next float, 2^31 itself, is
    // already out of range and saturates, while -2^31 is exactly INT_MIN. 2.5000002f is the float
    // just above the tie, so it must go to 3.
    check_rows<int, float>({
        // Ties to even; each direction; the range of int: saturated, NaN 0.
        {C(__float2int_rn, 0.5f), 0}, {C(__float2int_rn, 1.5f), 2}, {C(__float2int_rn, 2.5f), 2}, {C(__float2int_rn, -0.5f), 0},
        {C(__float2int_rn, -1.5f), -2}, {C(__float2int_rn, -2.5f), -2}, {C(__float2int_rn, 2.5000002f), 3},
        {C(__float2int_rz, 2.7f), 2}, {C(__float2int_rz, -2.7f), -2},
        {C(__float2int_ru, 2.1f), 3}, {C(__float2int_ru, -2.1f), -2}, {C(__float2int_ru, -0.5f), 0},
        {C(__float2int_rd, 2.1f), 2}, {C(__float2int_rd, -2.1f), -3}, {C(__float2int_rd, -0x1p-149f), -1},
        {C(__float2int_rn, 2147483520.0f), 2147483520}, {C(__float2int_rn, -2147483648.0f), INT_MIN},
        {C(__float2int_rn, 2147483648.0f), INT_MAX}, {C(__float2int_rz, 3e9f), INT_MAX}, {C(__float2int_rd, -3e9f), INT_MIN},
        {C(__float2int_ru, finf), INT_MAX}, {C(__float2int_rn, -finf), INT_MIN}, {C(__float2int_rn, fnan), 0}, {C(__float2int_rz, fnan), 0},
    });
    // Negative inputs saturate at 0 instead of wrapping. 4294967040 is 2^32 - 256, the largest
    // float that fits, and the next float, 2^32, saturates.
    check_rows<unsigned, float>({
        {C(__float2uint_rn, -1.0f), 0u}, {C(__float2uint_ru, -0.5f), 0u}, {C(__float2uint_rd, 0.5f), 0u}, {C(__float2uint_ru, 0.5f), 1u},
        {C(__float2uint_rn, 4294967040.0f), 4294967040u}, {C(__float2uint_rn, 4294967296.0f), 0xFFFFFFFFu},
        {C(__float2uint_rz, finf), 0xFFFFFFFFu}, {C(__float2uint_rn, -finf), 0u}, {C(__float2uint_rn, fnan), 0u},
        {C(__float2uint_rn, 3.5f), 4u},
    });
    // The range is lopsided: 2^63 is one more than LLONG_MAX and saturates, while -2^63 is
    // LLONG_MIN itself.
    check_rows<long long, float>({
        {C(__float2ll_rn, 2.5f), 2LL}, {C(__float2ll_rn, 0x1p62f), 1LL << 62}, {C(__float2ll_rn, 0x1p63f), LLONG_MAX},
        {C(__float2ll_rd, -0x1p63f), LLONG_MIN}, {C(__float2ll_rn, -finf), LLONG_MIN}, {C(__float2ll_rz, fnan), 0LL},
        {C(__float2ll_ru, -0.75f), 0LL}, {C(__float2ll_rd, -0.75f), -1LL},
    });
    check_rows<unsigned long long, float>({
        {C(__float2ull_rn, 0x1p63f), 1ULL << 63}, {C(__float2ull_rn, 0x1p64f), ~0ULL}, {C(__float2ull_rz, -1.0f), 0ULL},
        {C(__float2ull_ru, 0.25f), 1ULL}, {C(__float2ull_rn, fnan), 0ULL},
    });
    // A double can hold fractions at the edge of int, so rounding has to come before the range
    // check. 2147483647.5 rounds to nearest as 2147483648 and saturates, whereas rounding down
    // gives INT_MAX itself.
    check_rows<int, double>({
        {C(__double2int_rn, 2.5), 2}, {C(__double2int_rn, 3.5), 4}, {C(__double2int_rn, -2147483648.5), INT_MIN},
        {C(__double2int_rn, 2147483647.5), INT_MAX}, {C(__double2int_rd, 2147483647.5), INT_MAX},
        {C(__double2int_rz, -2147483648.9), INT_MIN}, {C(__double2int_rd, -2147483648.5), INT_MIN},
        {C(__double2int_ru, 2147483646.5), 2147483647}, {C(__double2int_rz, dnan), 0}, {C(__double2int_ru, dinf), INT_MAX},
    });
    // 4294967294.2 rounds up to the largest unsigned value, while 4294967295.2 rounds up to 2^32
    // and is clamped to that same value.
    check_rows<unsigned, double>({
        {C(__double2uint_ru, 4294967294.2), 4294967295u}, {C(__double2uint_ru, 4294967295.2), 0xFFFFFFFFu},
        {C(__double2uint_rn, -0.4), 0u}, {C(__double2uint_rd, 1e300), 0xFFFFFFFFu},
    });
    // The literal 9007199254740993.0 is 2^53 + 1, which a double can't hold. It has already become
    // 2^53 before the call, so the conversion itself is exact.
    check_rows<long long, double>({
        {C(__double2ll_rz, -9.5), -9LL}, {C(__double2ll_rn, -9.5), -10LL}, {C(__double2ll_rn, 0x1p63), LLONG_MAX},
        {C(__double2ll_rn, 9007199254740993.0), 9007199254740992LL}, {C(__double2ll_ru, -dinf), LLONG_MIN},
    });
    // 0x1.fffffffffffffp63 is 2^64 - 2^11, the largest double below 2^64, and so the largest input
    // that doesn't saturate.
    check_rows<unsigned long long, double>({
        {C(__double2ull_rn, -0.4), 0ULL}, {C(__double2ull_rn, 0x1p64), ~0ULL}, {C(__double2ull_rz, 0x1.fffffffffffffp63), 0xFFFFFFFFFFFFF800ULL},
    });
}

TEST(Intrinsics, IntegerToFloatConversions) {
    // From 2^24 on, floats are 2 apart, so 16777217 lies halfway between 16777216 and 16777218 and
    // each mode shows its own choice. The negative rows separate rounding toward zero from
    // rounding down, which agree on positive values.
    check_rows<float, int>({
        {C(__int2float_rn, 16777217), 16777216.0f}, {C(__int2float_rn, 16777219), 16777220.0f},  // ties to even
        {C(__int2float_rz, 16777217), 16777216.0f}, {C(__int2float_ru, 16777217), 16777218.0f}, {C(__int2float_rd, 16777217), 16777216.0f},
        {C(__int2float_rz, -16777217), -16777216.0f}, {C(__int2float_ru, -16777217), -16777216.0f}, {C(__int2float_rd, -16777217), -16777218.0f},
        {C(__int2float_rn, INT_MAX), 2147483648.0f}, {C(__int2float_rz, INT_MAX), 2147483520.0f}, {C(__int2float_rd, INT_MAX), 2147483520.0f},
        {C(__int2float_ru, INT_MIN), -2147483648.0f}, {C(__int2float_rz, INT_MIN), -2147483648.0f}, {C(__int2float_rn, -1), -1.0f},
    });
    check_rows<float, unsigned>({
        {C(__uint2float_rz, 0xFFFFFFFFu), 4294967040.0f}, {C(__uint2float_ru, 0xFFFFFFFFu), 4294967296.0f},
        {C(__uint2float_rn, 0xFFFFFFFFu), 4294967296.0f}, {C(__uint2float_rd, 0u), 0.0f},
    });
    // The largest float below 2^63 is 2^63 - 2^39, the value expected when LLONG_MAX is rounded
    // down. Around 2^40 floats are 2^17 apart, so rounding -(2^40) - 1 down moves a whole step, to
    // -0x1.000002p40.
    check_rows<float, long long>({
        {C(__ll2float_rd, LLONG_MAX), 9223371487098961920.0f}, {C(__ll2float_ru, LLONG_MAX), 0x1p63f}, {C(__ll2float_rn, LLONG_MIN), -0x1p63f},
        {C(__ll2float_rz, -(1LL << 40) - 1), -0x1p40f}, {C(__ll2float_rd, -(1LL << 40) - 1), -0x1.000002p40f},
    });
    check_rows<float, unsigned long long>({
        {C(__ull2float_ru, ~0ULL), 0x1p64f}, {C(__ull2float_rz, ~0ULL), 18446742974197923840.0f}, {C(__ull2float_rn, ~0ULL), 0x1p64f},
    });
    // The same ties at a double's limit of 2^53: 2^53 + 1 goes to 2^53, and 2^53 + 3 goes to 2^53
    // + 4, whose mantissa is even.
    check_rows<double, long long>({
        {C(__ll2double_rn, (1LL << 53) + 1), 0x1p53}, {C(__ll2double_rz, (1LL << 53) + 1), 0x1p53}, {C(__ll2double_ru, (1LL << 53) + 1), 0x1p53 + 2},
        {C(__ll2double_rn, (1LL << 53) + 3), 0x1p53 + 4}, {C(__ll2double_rd, -(1LL << 53) - 1), -0x1p53 - 2}, {C(__ll2double_rz, LLONG_MIN), -0x1p63},
    });
    check_rows<double, unsigned long long>({
        {C(__ull2double_rd, ~0ULL), 18446744073709549568.0}, {C(__ull2double_ru, ~0ULL), 0x1p64}, {C(__ull2double_rn, ~0ULL), 0x1p64},
    });
    // A double holds every 32-bit integer exactly, so these two conversions never round.
    check_rows<double, int>({{C(__int2double_rn, INT_MIN), -2147483648.0}});
    check_rows<double, unsigned>({{C(__uint2double_rn, 0xFFFFFFFFu), 4294967295.0}});
}

TEST(Intrinsics, DoubleToFloatConversions) {
    // The mode decides what happens outside float's range. 1e300 becomes infinity to nearest or
    // upward, but stays at flt_max toward zero or downward. flt_max * (1 + 2^-30) exceeds flt_max
    // by less than half a step, so to nearest it comes back. At the small end 1e-50 gives either
    // zero, with the sign kept, or the smallest subnormal.
    check_rows<float, double>({
        {C(__double2float_rn, 1.0 + 0x1p-24), 1.0f}, {C(__double2float_rn, 1.0 + 0x1p-23 + 0x1p-24), 1.0f + 0x1p-22f},  // ties to even
        {C(__double2float_ru, 1.0 + 0x1p-30), 1.0f + 0x1p-23f}, {C(__double2float_rd, 1.0 + 0x1p-30), 1.0f},
        {C(__double2float_rz, -1.0 - 0x1p-30), -1.0f}, {C(__double2float_rd, -1.0 - 0x1p-30), -1.0f - 0x1p-23f},
        {C(__double2float_ru, -1.0 - 0x1p-30), -1.0f},
        {C(__double2float_ru, 1e300), finf}, {C(__double2float_rz, 1e300), flt_max}, {C(__double2float_rn, 1e300), finf},
        {C(__double2float_rd, -1e300), -finf}, {C(__double2float_ru, -1e300), -flt_max}, {C(__double2float_rd, 1e300), flt_max},
        {C(__double2float_ru, double(flt_max) * (1 + 0x1p-30)), finf}, {C(__double2float_rn, double(flt_max) * (1 + 0x1p-30)), flt_max},
        {C(__double2float_rn, 1e-50), 0.0f}, {C(__double2float_ru, 1e-50), 0x1p-149f}, {C(__double2float_rd, -1e-50), -0x1p-149f},
        {C(__double2float_rz, -1e-50), -0.0f}, {C(__double2float_rz, dinf), finf}, {C(__double2float_rd, -0.0), -0.0f},
        {C(__double2float_rn, dnan), fnan}, {C(__double2float_ru, dnan), fnan},
    });
}

TEST(Intrinsics, RoundedArithmetic) {
    // The exact square of f1 is 1 + 2^-11 + 2^-24. The last term is half a float step, so a
    // rounded product drops it (a tie, to even), and only a fused multiply-add can still return
    // it.
    const float f1 = 1.0f + 0x1p-12f;
    // Squared, this is 1 + 2^-26 + 2^-54, and the last term is a quarter of a double's step:
    // __dmul_rn loses it and __fma_rn returns it.
    const double d1 = 1.0 + 0x1p-27;
    // Signs of zero are part of the check: 3 - 3 gives +0 when rounding to nearest, but -0 + -0
    // stays -0.
    check_rows<float, float, float>({
        {C(__fadd_rn, 1.0f, 0x1p-24f), 1.0f}, {C(__fadd_rn, 1.0f + 0x1p-23f, 0x1p-24f), 1.0f + 0x1p-22f},  // ties to even
        {C(__fadd_rn, 3.0f, -3.0f), 0.0f}, {C(__fadd_rn, -0.0f, -0.0f), -0.0f}, {C(__fadd_rn, finf, -finf), fnan},
        {C(__fadd_rn, flt_max, flt_max), finf},
        {C(__fsub_rn, 1.0f, 1.0f), 0.0f}, {C(__fsub_rn, -0.0f, 0.0f), -0.0f}, {C(__fsub_rn, 1.0f, -0x1p-24f), 1.0f},
        {C(__fmul_rn, f1, f1), 1.0f + 0x1p-11f}, {C(__fmul_rn, -0.0f, 5.0f), -0.0f}, {C(__fmul_rn, finf, 0.0f), fnan},
        {C(__fdiv_rn, 1.0f, 3.0f), 0x1.555556p-2f}, {C(__fdiv_rn, 1.0f, -0.0f), -finf}, {C(__fdiv_rn, 0.0f, 0.0f), fnan},
    });
    // flt_max * 2 - flt_max is finite only if the product isn't rounded first, since on its own it
    // would overflow to infinity.
    check_rows<float, float, float, float>({
        // One rounding: the product's low bits survive.
        {C(__fmaf_rn, f1, f1, -(1.0f + 0x1p-11f)), 0x1p-24f}, {C(__fmaf_rn, finf, 0.0f, 1.0f), fnan},
        {C(__fmaf_rn, 2.0f, 3.0f, -6.0f), 0.0f}, {C(__fmaf_rn, flt_max, 2.0f, -flt_max), flt_max},
    });
    // __saturatef must turn NaN into 0 and -0 into +0. A clamp written with plain comparisons can
    // let either through, depending on the order of its operands.
    check_rows<float, float>({
        {C(__frcp_rn, 3.0f), 0x1.555556p-2f}, {C(__frcp_rn, -0.0f), -finf}, {C(__frcp_rn, finf), 0.0f}, {C(__frcp_rn, fnan), fnan},
        {C(__fsqrt_rn, 2.0f), 0x1.6a09e6p+0f}, {C(__fsqrt_rn, -0.0f), -0.0f}, {C(__fsqrt_rn, -1.0f), fnan}, {C(__fsqrt_rn, finf), finf},
        {C(__saturatef, fnan), 0.0f}, {C(__saturatef, -0.0f), 0.0f}, {C(__saturatef, -1.0f), 0.0f}, {C(__saturatef, 0.5f), 0.5f},
        {C(__saturatef, 1.0f), 1.0f}, {C(__saturatef, 2.0f), 1.0f}, {C(__saturatef, finf), 1.0f}, {C(__saturatef, -finf), 0.0f},
        {C(__saturatef, 0x1p-149f), 0x1p-149f}, {C(__saturatef, 1.0f - 0x1p-24f), 1.0f - 0x1p-24f},
    });
    check_rows<double, double, double>({
        {C(__dadd_rn, 1.0, 0x1p-53), 1.0}, {C(__dadd_rn, 1.0 + 0x1p-52, 0x1p-53), 1.0 + 0x1p-51}, {C(__dadd_rn, dinf, -dinf), dnan},
        {C(__dsub_rn, -0.0, 0.0), -0.0}, {C(__dmul_rn, d1, d1), 1.0 + 0x1p-26}, {C(__ddiv_rn, 1.0, 3.0), 0x1.5555555555555p-2},
    });
    check_rows<double, double, double, double>({{C(__fma_rn, d1, d1, -(1.0 + 0x1p-26)), 0x1p-54}, {C(__fma_rn, 0.0, dinf, 1.0), dnan}});
    check_rows<double, double>({
        {C(__drcp_rn, 3.0), 0x1.5555555555555p-2}, {C(__drcp_rn, -0.0), -dinf}, {C(__dsqrt_rn, 2.0), 0x1.6a09e667f3bcdp+0},
        {C(__dsqrt_rn, -0.0), -0.0}, {C(__dsqrt_rn, -2.0), dnan},
    });
}

TEST(Intrinsics, ReciprocalSquareRootsAndFastMath) {
    check_rows<float, float>({
        {C(rsqrtf, 4.0f), 0.5f}, {C(rsqrtf, 2.0f), 0x1.6a09e6p-1f}, {C(rsqrtf, 0.0f), finf}, {C(rsqrtf, -0.0f), -finf},
        {C(rsqrtf, finf), 0.0f}, {C(rsqrtf, -1.0f), fnan}, {C(rsqrtf, fnan), fnan}, {C(rsqrtf, 0x1p-148f), 0x1p74f},
        {C(__frsqrt_rn, 0x1p-126f), 0x1p63f}, {C(__frsqrt_rn, 2.0f), 0x1.6a09e6p-1f},
        // Rounded once: 1.0f / sqrtf(x) rounds twice and gives 0x1.a20bd6p+73 here.
        {C(__frsqrt_rn, 0x1.8p-148f), 0x1.a20bd8p+73f}, {C(rsqrtf, 0x1.8p-148f), 0x1.a20bd8p+73f},
        // Exact for an accurate library, which the host's is.
        {C(__expf, 0.0f), 1.0f}, {C(__logf, 1.0f), 0.0f}, {C(__log2f, 8.0f), 3.0f}, {C(__log10f, 1000.0f), 3.0f},
        {C(__exp10f, 2.0f), 100.0f}, {C(__sinf, 0.0f), 0.0f}, {C(__sinf, -0.0f), -0.0f}, {C(__cosf, 0.0f), 1.0f}, {C(__tanf, 0.0f), 0.0f},
        {C(__logf, -1.0f), fnan}, {C(__logf, 0.0f), -finf}, {C(__expf, -finf), 0.0f},
    });
    // 2^-1074 is the smallest subnormal double, and its reciprocal root is exactly 2^537.
    check_rows<double, double>({{C(rsqrt, 4.0), 0.5}, {C(rsqrt, -0.0), -dinf}, {C(rsqrt, dinf), 0.0}, {C(rsqrt, 0x1p-1074), 0x1p537}});
    // For divisors in the special range the quotient collapses to a signed zero, so even 2^127 /
    // 2^127 gives 0 and not 1, and an infinite numerator gives NaN. The range is open at its lower
    // end: dividing by 2^126 itself still gives 2^-126.
    check_rows<float, float, float>({
        {C(__powf, 2.0f, 10.0f), 1024.0f}, {C(__powf, 4.0f, 0.5f), 2.0f},
        {C(__fdividef, 6.0f, 3.0f), 2.0f}, {C(fdividef, 1.0f, 3.0f), 0x1.555556p-2f},
        // The device's special range of divisors: 2^126 < |y| < 2^128.
        {C(__fdividef, 1.0f, 0x1p127f), 0.0f}, {C(__fdividef, -1.0f, 0x1p127f), -0.0f}, {C(__fdividef, 1.0f, -0x1.8p126f), -0.0f},
        {C(__fdividef, finf, 0x1p127f), fnan}, {C(__fdividef, fnan, 0x1p127f), fnan},
        {C(__fdividef, 1.0f, 0x1p126f), 0x1p-126f}, {C(__fdividef, 1.0f, finf), 0.0f}, {C(__fdividef, 0x1p127f, 0x1p127f), 0.0f},
    });
    // Within an ulp or two of the exact value, where the device guarantees only its bounds.
    for (float x : {0.1f, 1.7f, 10.0f, -3.3f}) {
        // The bound is relative for the exponential, whose size varies with x, and absolute for
        // sine and cosine, which stay within [-1, 1].
        EXPECT_NEAR(__expf(x), std::exp(double(x)), std::exp(double(x)) * 0x1p-22) << x;
        EXPECT_NEAR(__sinf(x), std::sin(double(x)), 0x1p-23) << x;
        // 2 is outside the range of sine and cosine, so an output that __sincosf left unwritten
        // would fail the checks below.
        float s = 2, c = 2;
        __sincosf(x, &s, &c);
        EXPECT_NEAR(s, std::sin(double(x)), 0x1p-23) << x;
        EXPECT_NEAR(c, std::cos(double(x)), 0x1p-23) << x;
    }
}

namespace {
// Detects at compile time whether __ldg accepts a const T*. This primary template answers no, and
// it is what remains when the specialization drops out.
template <class T, class = void>
struct ldg_takes : std::false_type {};
// Chosen only if the call in decltype is well formed; otherwise substitution fails quietly. That
// works only while __ldg rejects a type in overload resolution, as an error inside its body would
// stop the build instead.
template <class T>
struct ldg_takes<T, std::void_t<decltype(__ldg(std::declval<const T*>()))>> : std::true_type {};
template <class T, class = void>
struct stcs_takes : std::false_type {};
// The value is passed as a T as well, so this asks about storing a T through a T*, not about
// values that merely convert.
template <class T>
struct stcs_takes<T, std::void_t<decltype(__stcs(std::declval<T*>(), std::declval<T>()))>> : std::true_type {};
// Stands for a type defined by the user, which a catch-all template would accept by mistake.
struct user_pair {
    int a, b;
};
}  // namespace

// The loads and stores take the types CUDA's do, and no others.
static_assert(ldg_takes<float4>::value && ldg_takes<double2>::value && ldg_takes<signed char>::value && ldg_takes<unsigned long>::value,
              "__ldg of CUDA's operand types");
// These negative checks keep the overload set closed: replacing it with an unconstrained template
// would break the build here, although every call in the tests below would still compile.
static_assert(!ldg_takes<float3>::value && !ldg_takes<double4_32a>::value && !ldg_takes<user_pair>::value && !ldg_takes<bool>::value,
              "__ldg refuses what CUDA has no overload for");
static_assert(stcs_takes<int4>::value && !stcs_takes<user_pair>::value, "__stcs operand types");

TEST(Intrinsics, LoadsAndStoresWithCacheHints) {
    // The second element is the first one negated, so reading the wrong element changes the sign
    // of the result.
    const float4 src[2] = {make_float4(1, 2, 3, 4), make_float4(-1, -2, -3, -4)};
    float4 a = __ldg(&src[1]), b = __ldcs(src), c = __ldcv(src + 1), d = __ldlu(src), e = __ldca(src), f = __ldcg(src);
    EXPECT_EQ(a.w, -4.0f);
    // Four loads are checked through four different components of src[0], and the sum of small
    // whole numbers is exact in float.
    EXPECT_EQ(b.x + d.y + e.z + f.w, 1.0f + 2.0f + 3.0f + 4.0f);
    EXPECT_EQ(c.x, -1.0f);
    // Zero-filled, and no store below writes 0, so a store that did nothing shows up.
    int slots[4] = {};
    __stcs(&slots[0], 5u);  // the value converts, as it does to CUDA's int overload
    __stwb(&slots[1], -1);
    __stcg(&slots[2], 7);
    __stwt(&slots[3], INT_MIN);
    EXPECT_EQ(slots[0], 5);
    EXPECT_EQ(slots[1], -1);
    EXPECT_EQ(slots[2], 7);
    EXPECT_EQ(slots[3], INT_MIN);
}

TEST(Intrinsics, ClocksAdvance) {
    const long long t0 = clock64();
    // Sleeps for 0.2 ms. There is only a lower bound below, because the scheduler may stretch the
    // sleep by any amount.
    __nanosleep(200000);
    const long long t1 = clock64();
    EXPECT_GE(t1 - t0, 200000);  // clock64 counts nanoseconds
    // Not strictly greater, since two readings close together may return the same count.
    EXPECT_GE(clock64(), t1);
}
