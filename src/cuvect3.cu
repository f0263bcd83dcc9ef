// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/cuvect3.hpp>

#include "vect3_selftest.hpp"

namespace quvcuda {

void test_cudavect_logic1() {
    detail::vect3_selftest<double>(cuvect3_dot, cuvect3_cross, cuvect3_norm, cuvect3_normalize);
}

}  // namespace quvcuda
