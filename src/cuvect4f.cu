#include <quvcuda/common.hpp>
