// A plain C++ user of the installed library: value types, scalar helpers and a self-test.
#include <quvcuda/quvcuda.hpp>

#include <cstdio>

int main() {
    quvcuda::test_quvcumath1();
    int r = quvcuda::mod(-7, 3);
    std::printf("mod(-7, 3) = %d\n", r);
    return r == 2 ? 0 : 1;
}
