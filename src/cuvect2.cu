#include <quvcuda/cuvect2.hpp>

namespace quvcuda {

void test_cuvect2_1() {}

}  // namespace quvcuda
