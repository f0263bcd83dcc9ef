// SPDX-License-Identifier: Apache-2.0
// Half of a two-file program: a kernel and the host function that runs it.
__global__ void twice(int* p, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] *= 2;
}

// How many of n doubled elements came back right.
int run_doubling(int n) {
    int* d;
    if (cudaMalloc(&d, n * sizeof(int)) != cudaSuccess) return -1;
    int* h = new int[n];
    for (int i = 0; i < n; ++i) h[i] = i;
    cudaMemcpy(d, h, n * sizeof(int), cudaMemcpyHostToDevice);
    twice<<<(n + 127) / 128, 128>>>(d, n);
    cudaMemcpy(h, d, n * sizeof(int), cudaMemcpyDeviceToHost);
    int right = 0;
    for (int i = 0; i < n; ++i) right += h[i] == 2 * i;
    delete[] h;
    cudaFree(d);
    return right;
}
