// SPDX-License-Identifier: Apache-2.0
// cuRAND's host generator, kept in a unit of its own: its header brings the real CUDA
// runtime declarations, which must not meet the host runtime's.
#include "curand_host.hpp"

#include <curand.h>

namespace qbench {

struct curand_host::impl {
    curandGenerator_t gen{};
    bool ok = false;
};

curand_host::curand_host(kind k, unsigned long long seed) : p_(new impl) {
    const curandRngType_t type = k == kind::philox ? CURAND_RNG_PSEUDO_PHILOX4_32_10 : CURAND_RNG_PSEUDO_XORWOW;
    p_->ok = curandCreateGeneratorHost(&p_->gen, type) == CURAND_STATUS_SUCCESS;
    if (p_->ok) p_->ok = curandSetPseudoRandomGeneratorSeed(p_->gen, seed) == CURAND_STATUS_SUCCESS;
}
curand_host::~curand_host() {
    if (p_->gen != nullptr) curandDestroyGenerator(p_->gen);
    delete p_;
}
bool curand_host::ok() const { return p_->ok; }
bool curand_host::uniform(float* out, std::size_t n) {
    return p_->ok && curandGenerateUniform(p_->gen, out, n) == CURAND_STATUS_SUCCESS;
}
bool curand_host::normal(float* out, std::size_t n) {
    // cuRAND's normal generators refuse an odd count.
    return p_->ok && curandGenerateNormal(p_->gen, out, n, 0.0f, 1.0f) == CURAND_STATUS_SUCCESS;
}

}  // namespace qbench
