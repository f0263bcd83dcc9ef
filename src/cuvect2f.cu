// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/cuvect2f.hpp>

namespace quvcuda {

void test_cuvect2f_1() {}

}  // namespace quvcuda
