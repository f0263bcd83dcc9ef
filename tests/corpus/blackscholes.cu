// SPDX-License-Identifier: Apache-2.0
// European call and put prices with the Black-Scholes formula: logf, expf, sqrtf and a
// polynomial approximation of the normal distribution function, one option per thread.
#include <cmath>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

__device__ inline float cndf(float d) {
    const float A1 = 0.31938153f, A2 = -0.356563782f, A3 = 1.781477937f, A4 = -1.821255978f,
                A5 = 1.330274429f, RSQRT2PI = 0.39894228040143267794f;
    float K = 1.0f / (1.0f + 0.2316419f * fabsf(d));
    float c = RSQRT2PI * expf(-0.5f * d * d) * (K * (A1 + K * (A2 + K * (A3 + K * (A4 + K * A5)))));
    return d > 0 ? 1.0f - c : c;
}

__global__ void blackScholes(float* call, float* put, const float* S, const float* X, const float* T,
                             float R, float V, int optN) {
    for (int i = blockDim.x * blockIdx.x + threadIdx.x; i < optN; i += blockDim.x * gridDim.x) {
        float s = S[i], x = X[i], t = T[i];
        float sqrtT = sqrtf(t);
        float d1 = (logf(s / x) + (R + 0.5f * V * V) * t) / (V * sqrtT);
        float d2 = d1 - V * sqrtT;
        float expRT = expf(-R * t);
        call[i] = s * cndf(d1) - x * expRT * cndf(d2);
        put[i] = x * expRT * (1.0f - cndf(d2)) - s * (1.0f - cndf(d1));
    }
}

static double normalCdf(double d) { return 0.5 * std::erfc(-d / std::sqrt(2.0)); }

int main() {
    const int optN = 4000;
    const float R = 0.02f, V = 0.30f;
    std::vector<float> S(optN), X(optN), T(optN), call(optN), put(optN);
    for (int i = 0; i < optN; ++i) {
        S[i] = 5.0f + 25.0f * float(i % 97) / 96.0f;
        X[i] = 1.0f + 99.0f * float((i * 31) % 89) / 88.0f;
        T[i] = 0.25f + 9.75f * float((i * 17) % 83) / 82.0f;
    }
    float *dS, *dX, *dT, *dCall, *dPut;
    for (float** p : {&dS, &dX, &dT, &dCall, &dPut}) CHECK(cudaMalloc(p, optN * sizeof(float)));
    CHECK(cudaMemcpy(dS, S.data(), optN * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(dX, X.data(), optN * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(dT, T.data(), optN * sizeof(float), cudaMemcpyHostToDevice));
    blackScholes<<<30, 128>>>(dCall, dPut, dS, dX, dT, R, V, optN);
    CHECK_LAUNCH();
    CHECK(cudaMemcpy(call.data(), dCall, optN * sizeof(float), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(put.data(), dPut, optN * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < optN; ++i) {
        double s = S[i], x = X[i], t = T[i];
        double d1 = (std::log(s / x) + (R + 0.5 * V * V) * t) / (V * std::sqrt(t)), d2 = d1 - V * std::sqrt(t);
        double c = s * normalCdf(d1) - x * std::exp(-R * t) * normalCdf(d2);
        double p = x * std::exp(-R * t) * normalCdf(-d2) - s * normalCdf(-d1);
        // The polynomial is good to about 7.5e-8 of the distribution; prices are below 100.
        EXPECT_NEAR_AT(call[i], c, 2e-4 * (s + x), i);
        EXPECT_NEAR_AT(put[i], p, 2e-4 * (s + x), i);
    }
    for (float* p : {dS, dX, dT, dCall, dPut}) CHECK(cudaFree(p));
    return finish("blackscholes");
}
