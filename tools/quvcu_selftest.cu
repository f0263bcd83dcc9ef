// SPDX-License-Identifier: Apache-2.0
// The self-test report: runs every self-test of the library, family by family, and prints
// their reports, then one verdict line. Exits with 1 when any self-test reported a runtime
// error (a printed error line of the library, or the random-fill self-test's file that could
// not be opened or written), 0 otherwise. It makes the random-fill self-test's folder,
// ./test_scripts, when it is missing.
//
// Host backend, for tests of this program: QUVCUDA_SELFTEST_FAIL=<self-test>:<op>:<n>, with
// op one of malloc, memcpy, launch, makes the n-th runtime call of that kind made by the
// named self-test fail (e.g. test_dbuff_rand_dpr32:malloc:1).
#include <quvcuda/quvcuda.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct selftest {
    const char* heading;  // printed before the self-test, when not null
    const char* name;
    void (*run)();
};

const selftest selftests[] = {
    {"-- scalar helpers --", "test_quvcumath1", quvcuda::test_quvcumath1},
    {"-- generators --", "test_dprg32", quvcuda::test_dprg32},
    {nullptr, "test_dprg64", quvcuda::test_dprg64},
    {"-- mirrored array --", "test_cuarray", quvcuda::test_cuarray},
    {"-- ragged array --", "test_quvcurarray1", quvcuda::test_quvcurarray1},
    {"-- random buffer fill (writes ./test_scripts/test_dbuff_rand_dpr32.bin) --", "test_dbuff_rand_dpr32",
     quvcuda::test_dbuff_rand_dpr32},
    {"-- complex numbers --", "test_cucomp128_1", quvcuda::cmp::test_cucomp128_1},
    {nullptr, "test_cucomp64_1", quvcuda::cmp::test_cucomp64_1},
    {"-- 2D vectors and matrices (no report) --", "test_cuvect2_1", quvcuda::test_cuvect2_1},
    {nullptr, "test_cuvect2f_1", quvcuda::test_cuvect2f_1},
    {"-- 3D vectors and matrices --", "test_cudavect_logic1", quvcuda::test_cudavect_logic1},
    {nullptr, "test_cudavectf_logic1", quvcuda::test_cudavectf_logic1},
};

#if !QUVCUDA_BACKEND_CUDA
// The fault that QUVCUDA_SELFTEST_FAIL asks for, armed just before its self-test.
struct armed_fault {
    std::string selftest;
    quvcuda::host::op op = quvcuda::host::op::malloc;
    long n = 0;
};

armed_fault fault_from_environment() {
    armed_fault f;
    const char* request = std::getenv("QUVCUDA_SELFTEST_FAIL");
    if (request == nullptr) return f;
    const std::string s = request;
    const std::size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) return f;
    const std::string op = s.substr(a + 1, b - a - 1);
    if (op == "malloc") {
        f.op = quvcuda::host::op::malloc;
    } else if (op == "memcpy") {
        f.op = quvcuda::host::op::memcpy;
    } else if (op == "launch") {
        f.op = quvcuda::host::op::launch;
    } else {
        return f;
    }
    f.selftest = s.substr(0, a);
    f.n = std::strtol(s.c_str() + b + 1, nullptr, 10);
    return f;
}
#endif

}  // namespace

int main() {
    std::puts("== quvcuda self-test report (" QUVCUDA_BACKEND_NAME " backend) ==");
    std::error_code no_folder;  // a folder that cannot be made shows as the self-test's own error line
    std::filesystem::create_directories("test_scripts", no_folder);
#if !QUVCUDA_BACKEND_CUDA
    const armed_fault fault = fault_from_environment();
#endif
    for (const selftest& t : selftests) {
        if (t.heading != nullptr) std::puts(t.heading);
#if !QUVCUDA_BACKEND_CUDA
        if (fault.n > 0 && fault.selftest == t.name) quvcuda::host::fail_nth(fault.op, fault.n);
#endif
        t.run();
#if !QUVCUDA_BACKEND_CUDA
        quvcuda::host::clear_faults();
#endif
    }
    const long errors = quvcuda::runtime_errors_reported();
    if (errors > 0) {
        std::printf("== %ld runtime error(s) reported ==\n", errors);
        return 1;
    }
    std::printf("== all %zu self-tests ran, no runtime error reported ==\n", sizeof(selftests) / sizeof(selftests[0]));
    return 0;
}
