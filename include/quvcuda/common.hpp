// SPDX-License-Identifier: Apache-2.0
// Library constants and launch defaults, shared by every unit. constexpr values with
// internal linkage: each translation unit has its own copy on the host and, under nvcc, in
// device constant memory, so device code may also bind references to them.
#pragma once

#include <quvcuda/platform.hpp>

#include <limits>

namespace quvcuda {

// Default grid for the buffer operations that take an explicit one.
static constexpr QUVCU_CONSTANT int quvcu_defnblocks = 256;
static constexpr QUVCU_CONSTANT int quvcu_defnthreads = 512;
// Default number of host threads (no library operation uses it).
static constexpr QUVCU_CONSTANT int quvcu_defcputhreads = 8;

static constexpr QUVCU_CONSTANT double nan = std::numeric_limits<double>::quiet_NaN();  // 0x7FF8000000000000
static constexpr QUVCU_CONSTANT float fnan = std::numeric_limits<float>::quiet_NaN();   // 0x7FC00000
static constexpr QUVCU_CONSTANT double inf = std::numeric_limits<double>::infinity();   // 0x7FF0000000000000
static constexpr QUVCU_CONSTANT float finf = std::numeric_limits<float>::infinity();    // 0x7F800000

// pi is one unit in the last place above the double nearest to pi (0x400921FB54442D19);
// 2 pi and pi / 2 below are exact multiples and carry the same extra unit.
static constexpr QUVCU_CONSTANT double pi = 3.1415926535897936;
static constexpr QUVCU_CONSTANT float pif = 3.14159274f;  // 0x40490FDB, the float nearest to pi

namespace detail {
static constexpr QUVCU_CONSTANT double two_pi = 2.0 * pi;   // 6.283185307179587, 0x401921FB54442D19
static constexpr QUVCU_CONSTANT double half_pi = 0.5 * pi;  // 1.5707963267948968, 0x3FF921FB54442D19
static constexpr QUVCU_CONSTANT float half_pif = 0.5f * pif;  // 1.5707964, 0x3FC90FDB
static constexpr QUVCU_CONSTANT float two_pif = 2.0f * pif;   // 6.2831855
}  // namespace detail

}  // namespace quvcuda
