// SPDX-License-Identifier: Apache-2.0
// Shared test main. On the host backend a listener checks after every test that the test
// left no device allocation live, and clears any fault injection it left armed and any
// sticky device error.
#include <gtest/gtest.h>
#include <quvcuda/platform.hpp>

#include <cstdio>

namespace {

bool g_leaked = false;

#if !QUVCUDA_BACKEND_CUDA
class leak_check : public ::testing::EmptyTestEventListener {
    std::size_t before_ = 0;
    void OnTestStart(const ::testing::TestInfo&) override { before_ = quvcuda::host::live_allocations(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        quvcuda::host::clear_faults();
        quvcuda::host::clear_sticky_faults();
        std::size_t after = quvcuda::host::live_allocations();
        if (after != before_) {
            std::fprintf(stderr, "LEAK: %s.%s left %zu device allocation(s) live\n", info.test_suite_name(),
                         info.name(), after - before_);
            g_leaked = true;
        }
        (void)cudaGetLastError();
    }
};
#endif

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#if !QUVCUDA_BACKEND_CUDA
    ::testing::UnitTest::GetInstance()->listeners().Append(new leak_check);
#endif
    int rc = RUN_ALL_TESTS();
    return g_leaked ? 1 : rc;
}
