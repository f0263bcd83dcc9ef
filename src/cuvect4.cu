#include <quvcuda/cuvect4.hpp>
