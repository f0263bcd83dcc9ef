// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/cuvect3f.hpp>

#include "vect3_selftest.hpp"

namespace quvcuda {

void test_cudavectf_logic1() {
    detail::vect3_selftest<float>(cuvect3f_dot, cuvect3f_cross, cuvect3f_norm, cuvect3f_normalize);
}

}  // namespace quvcuda
