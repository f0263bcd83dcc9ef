// Library constants and launch defaults, shared by every unit. constexpr values with
// internal linkage: each translation unit has its own copy, usable in host and device code.
#pragma once

#include <quvcuda/platform.hpp>

#include <limits>

namespace quvcuda {

// Default grid for the buffer operations that take an explicit one.
constexpr int quvcu_defnblocks = 256;
constexpr int quvcu_defnthreads = 512;
// Default number of host threads (no library operation uses it).
constexpr int quvcu_defcputhreads = 8;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();  // 0x7FF8000000000000
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();   // 0x7FC00000
constexpr double inf = std::numeric_limits<double>::infinity();   // 0x7FF0000000000000
constexpr float finf = std::numeric_limits<float>::infinity();    // 0x7F800000

// pi is one unit in the last place above the double nearest to pi (0x400921FB54442D19);
// 2 pi and pi / 2 below are exact multiples and carry the same extra unit.
constexpr double pi = 3.1415926535897936;
constexpr float pif = 3.14159274f;  // 0x40490FDB, the float nearest to pi

namespace detail {
constexpr double two_pi = 2.0 * pi;   // 6.283185307179587, 0x401921FB54442D19
constexpr double half_pi = 0.5 * pi;  // 1.5707963267948968, 0x3FF921FB54442D19
constexpr float half_pif = 0.5f * pif;  // 1.5707964, 0x3FC90FDB
constexpr float two_pif = 2.0f * pif;   // 6.2831855
}  // namespace detail

}  // namespace quvcuda
