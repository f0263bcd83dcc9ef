// SPDX-License-Identifier: Apache-2.0
#include "complex_limited.hpp"

namespace qbench {
namespace {
template <class C>
void mul(const C* a, const C* b, C* out, int n) {
    // The product is complete before it is stored, so out may be a or b itself; n of zero or less
    // writes nothing.
    for (int k = 0; k < n; ++k) out[k] = a[k] * b[k];
}
template <class C>
void div(const C* a, const C* b, C* out, int n) {
    // The plain formula squares the divisor's parts: a float part of 1e20 gives 1e40, beyond
    // float's range.
    for (int k = 0; k < n; ++k) out[k] = a[k] / b[k];
}
}  // namespace
void cx_limited_mul(const std::complex<double>* a, const std::complex<double>* b, std::complex<double>* out, int n) {
    mul(a, b, out, n);
}
void cx_limited_div(const std::complex<double>* a, const std::complex<double>* b, std::complex<double>* out, int n) {
    div(a, b, out, n);
}
// C deduces to std::complex<float> here, a separate loop instance.
void cx_limited_mul(const std::complex<float>* a, const std::complex<float>* b, std::complex<float>* out, int n) {
    mul(a, b, out, n);
}
void cx_limited_div(const std::complex<float>* a, const std::complex<float>* b, std::complex<float>* out, int n) {
    div(a, b, out, n);
}
}  // namespace qbench
