// SPDX-License-Identifier: Apache-2.0
// The lines that name a mistake, as quvcuda::message hands them over: each mistake gives one
// line, of its kind, saying what went wrong. A wrong number of kernel arguments is refused
// at compile time (compile_fail/launch_arguments.cu pins its one line).
#include "helpers.hpp"

#include <quvcuda/messages.hpp>
#include <quvcuda/platform.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcuarray_dops.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace host = quvcuda::host;
using quvcuda::cuarray;

namespace {

QUVCU_KERNEL void take_kf(const int* p) { (void)p; }
QUVCU_KERNEL void staged_kf(int* out) {
    QUVCU_DYNAMIC_SHARED(int, s);
    s[threadIdx.x] = 1;
    if (out != nullptr) out[threadIdx.x] = s[threadIdx.x];
}
// Thread `at` of block 1 writes p[index]: a null p makes that address index * 4.
QUVCU_KERNEL void fault_kf(int* p, unsigned at, long index) {
    if (blockIdx.x == 1 && threadIdx.x == at) static_cast<volatile int*>(p)[index] = 1;
}

struct seen {
    quvcuda::message_kind kind;
    std::string line;
};
std::vector<seen> g_seen;

void keep(quvcuda::message_kind kind, const char* line, void*) { g_seen.push_back({kind, line}); }

// The lines f hands to quvcuda::message.
std::vector<seen> lines_of(const std::function<void()>& f) {
    g_seen.clear();
    quvcuda::set_message_hook(keep);
    f();
    quvcuda::set_message_hook(nullptr);
    return g_seen;
}

// A file of one record that announces two elements and holds one.
std::string truncated_file() {
    const std::string path = ::testing::TempDir() + "quvcu_truncated.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::int32_t words[] = {1, 2, 0};
    std::fwrite(words, sizeof words, 1, f);
    std::fclose(f);
    return path;
}

int g_static_value = 0;

}  // namespace

using quvcuda::message_kind;

TEST(Messages, EachMistakeGivesOneLineThatNamesIt) {
    host::set_num_threads(1);
    int on_stack = 0;
    std::vector<int> on_heap(4);
    int* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, 40), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    const std::string kernel = "\\(anonymous namespace\\)::take_kf\\(int const\\*\\)";
    const std::string refused =
        "quvcuda host runtime: kernel launch failed: argument 1 of " + kernel + " is 0x[0-9a-f]+, ";
    const std::string config =
        "quvcuda host runtime: launch of " + kernel + " refused \\(cudaErrorInvalidConfiguration\\): ";
    const struct {
        const char* what;
        std::function<void()> run;
        message_kind kind;
        std::string line;  // a regular expression for the whole line
    } rows[] = {
        {"host stack", [&] { quvcuda::launch(take_kf, 1, 1, &on_stack); }, message_kind::launch,
         refused + "on the launching thread's stack: a kernel reads device memory \\(cudaMalloc\\) of its device or "
                   "of a peer it may access \\(cudaDeviceEnablePeerAccess\\), and page-locked host memory "
                   "\\(cudaMallocHost\\), only"},
        // the heap of the main thread's arena, or the sanitizer's mappings
        {"host heap", [&] { quvcuda::launch(take_kf, 1, 1, on_heap.data()); }, message_kind::launch,
         refused + "in (the host heap|anonymous host memory .*): .*"},
        {"static storage", [&] { quvcuda::launch(take_kf, 1, 1, &g_static_value); }, message_kind::launch,
         refused + "in the host static storage of test_messages \\(a global or static variable\\): .*"},
        {"freed device block", [&] { quvcuda::launch(take_kf, 1, 1, freed); }, message_kind::launch,
         refused + "inside a freed device block of 40 bytes at 0x[0-9a-f]+ \\(device 0\\): .*"},
        {"near null", [&] { quvcuda::launch(take_kf, 1, 1, reinterpret_cast<const int*>(16)); }, message_kind::launch,
         "quvcuda host runtime: kernel launch failed: argument 1 of " + kernel + " is 0x10, a near-null address: .*"},
        {"threads per block", [&] { quvcuda::launch(take_kf, 1, 2048, nullptr); }, message_kind::launch,
         config + "2048 threads per block \\(2048,1,1\\) > 1024, the most a block may have"},
        {"threads per block, 3D", [&] { quvcuda::launch(take_kf, dim3(1), dim3(32, 32, 2), nullptr); },
         message_kind::launch, config + "2048 threads per block \\(32,32,2\\) > 1024, the most a block may have"},
        {"block dimension", [&] { quvcuda::launch(take_kf, dim3(1), dim3(1, 1, 65), nullptr); }, message_kind::launch,
         config + "block dimension z of \\(1,1,65\\) is 65 > 64, the most a block may have"},
        {"grid dimension", [&] { quvcuda::launch(take_kf, dim3(1, 70000), dim3(1), nullptr); }, message_kind::launch,
         config + "grid dimension y of \\(1,70000,1\\) is 70000 > 65535, the most a grid may have"},
        {"empty grid", [&] { quvcuda::launch(take_kf, 0, 1, nullptr); }, message_kind::launch,
         config + "grid dimension x of \\(0,1,1\\) is below 1"},
        {"dynamic shared memory", [&] { quvcuda::launch(staged_kf, 1, 1, 49153, nullptr); }, message_kind::launch,
         "quvcuda host runtime: launch of \\(anonymous namespace\\)::staged_kf\\(int\\*\\) refused "
         "\\(cudaErrorInvalidValue\\): 49153 bytes of dynamic shared memory > 49152, the kernel's limit "
         "\\(cudaFuncAttributeMaxDynamicSharedMemorySize\\)"},
        {"truncated file",
         [&] {
             const std::string path = truncated_file();
             FILE* f = std::fopen(path.c_str(), "rb");
             cuarray<int> shape;
             cuarray<float> data;
             EXPECT_EQ(fread_ndarray(f, &shape, &data), -2);
             std::fclose(f);
             std::remove(path.c_str());
         },
         message_kind::array_file,
         "fread_ndarray: record 0 at byte offset 0: truncated record \\(elements\\): 1 of 2 elements"},
        {"error trap",
         [&] {
             quvcuda::launch(take_kf, 1, 2048, nullptr);
             g_seen.clear();  // the launch's own line
             EXPECT_EQ(quvcuda::cuda_errortrap("after the launch"), 1);
         },
         message_kind::library, "after the launch :invalid configuration argument"},
    };
    for (const auto& r : rows) {
        const std::vector<seen> got = lines_of(r.run);
        (void)cudaGetLastError();
        ASSERT_EQ(got.size(), 1u) << r.what;
        EXPECT_EQ(got[0].kind, r.kind) << r.what << ": " << quvcuda::message_kind_name(got[0].kind);
        EXPECT_TRUE(std::regex_match(got[0].line, std::regex(r.line)))
            << r.what << ":\n  " << got[0].line << "\n  " << r.line;
    }
    host::set_num_threads(0);
}

// Without a hook each kind goes to its stream as before: the runtime's lines to stderr, the
// library's to stdout, each with its newline.
TEST(Messages, WithoutAHookLinesGoToTheirStreams) {
    ::testing::internal::CaptureStderr();
    const std::string out = qtest::capture_stdout([] {
        quvcuda::message(message_kind::launch, "to stderr");
        quvcuda::message(message_kind::array_file, "to stdout");
        quvcuda::message(message_kind::library, "to stdout too");
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_EQ(out, "to stdout\nto stdout too\n");
}

// A device thread that faults ends the program, as before, with a line naming the kernel,
// the block, the thread, the address and what lies there.
TEST(MessagesDeathTest, AFaultInsideAGridNamesTheThreadAndTheAddress) {
    if (qtest::sanitized) GTEST_SKIP() << "the sanitizers stop at the null store with their own report";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string at =
        "quvcuda host runtime: device thread \\(2,0,0\\) of block \\(1,0,0\\) of \\(anonymous "
        "namespace\\)::fault_kf\\(int\\*, unsigned int, long\\) faulted \\(SIGSEGV\\) at address ";
    const struct {
        const char* what;
        long index;
        std::string line;
    } rows[] = {
        {"null", 0, at + "0x0, a null pointer"},
        {"near null", 6, at + "0x18, near null \\(a member or element of a null pointer\\)"},
    };
    for (const auto& r : rows) {
        EXPECT_DEATH(
            {
                host::set_num_threads(1);
                quvcuda::launch(fault_kf, 2, 4, static_cast<int*>(nullptr), 2u, r.index);
            },
            r.line)
            << r.what;
    }
}

// In strict mode a block ends at a guard page and a freed block's pages are gone: the line
// says whose they were.
TEST(MessagesDeathTest, AFaultOnADeviceBlockSaysWhichAndHow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string at =
        "device thread \\(2,0,0\\) of block \\(1,0,0\\) of .*fault_kf.* faulted \\(SIGSEGV\\) at "
        "address 0x[0-9a-f]+, ";
    const struct {
        const char* what;
        bool free_first;
        long index;
        std::string line;
    } rows[] = {
        {"freed", true, 3, at + "inside a freed device block of 64 bytes at 0x[0-9a-f]+ \\(device 0\\)"},
        {"one past the end", false, 16,
         at + "past the end of the device block of 64 bytes at 0x[0-9a-f]+ \\(device 0\\)"},
    };
    for (const auto& r : rows) {
        EXPECT_DEATH(
            {
                host::set_strict_memory(true);
                host::set_num_threads(1);
                int* p = nullptr;
                if (cudaMalloc(&p, 64) == cudaSuccess && (!r.free_first || cudaFree(p) == cudaSuccess))
                    quvcuda::launch(fault_kf, 2, 4, quvcuda::unchecked(p), 2u, r.index);
            },
            r.line)
            << r.what;
    }
}
