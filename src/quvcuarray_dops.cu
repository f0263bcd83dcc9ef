#include <quvcuda/quvcuarray_dops.hpp>

namespace quvcuda {

template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace quvcuda
