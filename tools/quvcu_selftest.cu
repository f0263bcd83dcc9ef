// The self-test report: runs every self-test of the library, family by family, and prints
// their reports.
#include <quvcuda/quvcuda.hpp>

#include <cstdio>

int main() {
    std::puts("== quvcuda self-test report (" QUVCUDA_BACKEND_NAME " backend) ==");
    std::puts("-- scalar helpers --");
    quvcuda::test_quvcumath1();
    std::puts("-- generators --");
    quvcuda::test_dprg32();
    quvcuda::test_dprg64();
    std::puts("-- mirrored array --");
    quvcuda::test_cuarray();
    std::puts("-- ragged array --");
    quvcuda::test_quvcurarray1();
    std::puts("-- random buffer fill (writes ./test_scripts/test_dbuff_rand_dpr32.bin) --");
    quvcuda::test_dbuff_rand_dpr32();
    std::puts("-- complex numbers --");
    quvcuda::cmp::test_cucomp128_1();
    quvcuda::cmp::test_cucomp64_1();
    std::puts("-- 2D vectors and matrices (no report) --");
    quvcuda::test_cuvect2_1();
    quvcuda::test_cuvect2f_1();
    std::puts("-- 3D vectors and matrices --");
    quvcuda::test_cudavect_logic1();
    quvcuda::test_cudavectf_logic1();
    return 0;
}
