// SPDX-License-Identifier: Apache-2.0
// std::complex multiply and divide compiled with -fcx-limited-range (complex_limited.cpp):
// the plain formulas without the Annex-G infinity and NaN recovery. Each call runs over n
// pairs, so the loop is compiled with the flag too.
#pragma once
#include <complex>

namespace qbench {
void cx_limited_mul(const std::complex<double>* a, const std::complex<double>* b, std::complex<double>* out, int n);
void cx_limited_div(const std::complex<double>* a, const std::complex<double>* b, std::complex<double>* out, int n);
void cx_limited_mul(const std::complex<float>* a, const std::complex<float>* b, std::complex<float>* out, int n);
void cx_limited_div(const std::complex<float>* a, const std::complex<float>* b, std::complex<float>* out, int n);
}  // namespace qbench
