// SPDX-License-Identifier: Apache-2.0
// The GoogleTest side of the registry of device-touching operations (device_ops.hpp): the
// entries as test parameters, the checks as test failures.
#pragma once

#include "device_ops.hpp"
#include "helpers.hpp"

#if !QUVCUDA_BACKEND_CUDA

namespace qtest {

// The registry's entries as GoogleTest parameters, each test named after its entry.
inline std::vector<const dops::entry*> registry_entries(bool (*keep)(const dops::entry&) = nullptr) {
    std::vector<const dops::entry*> v;
    for (const dops::entry& e : dops::registry())
        if (keep == nullptr || keep(e)) v.push_back(&e);
    return v;
}
struct entry_name {
    std::string operator()(const ::testing::TestParamInfo<const dops::entry*>& info) const { return info.param->name; }
};

// Routes the registry's checks to GoogleTest failures while it lives, and runs the entry
// with its worker count.
class registry_checks {
public:
    explicit registry_checks(const dops::entry& e) {
        dops::sink = [](bool ok, const std::string& what) {
            if (!ok) ADD_FAILURE() << what;
        };
        if (e.workers > 0) quvcuda::host::set_num_threads(e.workers);
        changed_ = e.workers > 0;
    }
    ~registry_checks() {
        dops::sink = nullptr;
        if (changed_) quvcuda::host::set_num_threads(0);
    }
    registry_checks(const registry_checks&) = delete;
    registry_checks& operator=(const registry_checks&) = delete;

private:
    bool changed_ = false;
};

inline void expect_points(int got, const dops::points& want, const char* sweep) {
    if (want.at_least) {
        EXPECT_GE(got, want.n) << sweep << " failure points";
    } else {
        EXPECT_EQ(got, want.n) << sweep << " failure points";
    }
}

// The entry run once without a fault: its documented result.
inline void expect_success(const dops::entry& e, const dops::shape& sh) {
    SCOPED_TRACE("no fault");
    dops::instance in = e.make(sh);
    const std::size_t live0 = quvcuda::host::live_allocations();
    in.prepare();
    const long errors = quvcuda::runtime_errors_reported();
    int status = 0;
    const std::string out = capture_stdout([&] { status = in.run(); });
    in.succeeded({status, &out, quvcuda::runtime_errors_reported() - errors});
    in.cleanup();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(quvcuda::host::live_allocations(), live0);
}

}  // namespace qtest
#endif
