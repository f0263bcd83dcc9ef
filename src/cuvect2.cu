// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/cuvect2.hpp>

namespace quvcuda {

void test_cuvect2_1() {}

}  // namespace quvcuda
