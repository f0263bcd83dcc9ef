#include <quvcuda/cuvect2f.hpp>

namespace quvcuda {

void test_cuvect2f_1() {}

}  // namespace quvcuda
