#include <quvcuda/cuvect4f.hpp>
