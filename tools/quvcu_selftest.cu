// The self-test report: runs every self-test of the library, family by family, and prints
// their reports.
#include <quvcuda/quvcuda.hpp>

#include <cstdio>

int main() {
    std::puts("== quvcuda self-test report (" QUVCUDA_BACKEND_NAME " backend) ==");
    std::puts("-- scalar helpers --");
    quvcuda::test_quvcumath1();
    return 0;
}
