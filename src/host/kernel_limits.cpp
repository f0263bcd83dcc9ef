// SPDX-License-Identifier: Apache-2.0
// Host runtime, what a GPU compiler knows of a kernel: its __launch_bounds__, its static
// __shared__ bytes (both registered by quvcc's translation, or by the program) and its
// register budget (set_register_budget, QUVCUDA_REGISTER_BUDGET, QUVCUDA_REGISTER_REPORT).
// Launches, cudaFuncGetAttributes and the occupancy calls read them through
// internal::compiled_limits.
#include "internal.hpp"

#include <quvcuda/messages.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace qh = quvcuda::host;
using qh::internal::record;

namespace {

struct entry {
    std::string mangled, name;
    qh::launch_bounds bounds;
    std::size_t static_shared = 0;
    int registers = 0;          // set_register_budget; 0: none
    int registers_by_name = 0;  // the environment's budget for one of its names; 0: none
};

struct kernel_table {
    std::mutex mu;
    std::map<const void*, entry> entries;
    bool environment_read = false;
    std::map<std::string, int> budgets;  // by name, from the environment
};
kernel_table& table() {
    static kernel_table* t = new kernel_table;  // never destroyed: usable from any static destructor
    return *t;
}
// Entries in the table: a launch pays one atomic load while there are none.
std::atomic<std::size_t> g_entries{0};

// A registration a GPU compiler would refuse: the program stops at its start, as its build
// would have.
[[noreturn]] void refuse(const std::string& what) {
    quvcuda::message(quvcuda::message_kind::runtime, ("quvcuda: " + what).c_str());
    std::abort();
}

// An environment entry that says nothing usable: one line, and the entry is left out.
void ignore_entry(const std::string& what) {
    quvcuda::message(quvcuda::message_kind::runtime, ("quvcuda host runtime: " + what + ": left out").c_str());
}

bool valid_registers(long r) { return r >= 1 && r <= 255; }

// "name:registers[,name:registers...]".
void read_budget_list(const char* text, std::map<std::string, int>& out) {
    std::string s(text);
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        const std::string item = s.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        const std::size_t colon = item.rfind(':');
        char* stop = nullptr;
        const long r = colon == std::string::npos ? 0 : std::strtol(item.c_str() + colon + 1, &stop, 10);
        if (colon == 0 || colon == std::string::npos || stop == nullptr || *stop != '\0' || !valid_registers(r)) {
            ignore_entry("QUVCUDA_REGISTER_BUDGET: `" + item + "` is not name:registers with 1 .. 255 registers");
            continue;
        }
        out[item.substr(0, colon)] = static_cast<int>(r);
    }
}

// The lines of ptxas -v that matter: "Compiling entry function '<mangled>' for 'sm_NN'",
// then "Used <n> registers, ...". A later report of a kernel (another architecture) wins.
void read_ptxas_report(const char* path, std::map<std::string, int>& out) {
    std::ifstream in(path);
    if (!in) {
        ignore_entry(std::string("QUVCUDA_REGISTER_REPORT: cannot read ") + path);
        return;
    }
    std::string line, current;
    const std::string entry_mark = "Compiling entry function '", used_mark = "Used ";
    while (std::getline(in, line)) {
        std::size_t p = line.find(entry_mark);
        if (p != std::string::npos) {
            p += entry_mark.size();
            const std::size_t q = line.find('\'', p);
            current = q == std::string::npos ? std::string() : line.substr(p, q - p);
            continue;
        }
        p = line.find(used_mark);
        if (p == std::string::npos || current.empty() || line.find(" registers", p) == std::string::npos) continue;
        const long r = std::strtol(line.c_str() + p + used_mark.size(), nullptr, 10);
        if (valid_registers(r)) out[current] = static_cast<int>(r);
        current.clear();
    }
}

// Under the table's lock.
void read_environment(kernel_table& t) {
    if (t.environment_read) return;
    t.environment_read = true;
    if (const char* report = std::getenv("QUVCUDA_REGISTER_REPORT"); report != nullptr && *report != '\0')
        read_ptxas_report(report, t.budgets);
    if (const char* list = std::getenv("QUVCUDA_REGISTER_BUDGET"); list != nullptr && *list != '\0')
        read_budget_list(list, t.budgets);
}

int budget_by_name(const kernel_table& t, const entry& e) {
    for (const std::string* n : {&e.mangled, &e.name}) {
        if (n->empty()) continue;
        auto it = t.budgets.find(*n);
        if (it != t.budgets.end()) return it->second;
    }
    return 0;
}

}  // namespace

namespace quvcuda::host {

int max_threads_for_registers(int registers) {
    if (registers <= 0) return max_threads_per_block;
    constexpr int unit = 256;  // registers are given to a warp in units of 256
    const int per_warp = (registers * warp_size + unit - 1) / unit * unit;
    const int threads = regs_per_block / per_warp * warp_size;
    return threads < max_threads_per_block ? threads : max_threads_per_block;
}

int register_kernel(const void* kernel, const char* mangled, const char* name, launch_bounds bounds,
                    std::size_t static_shared_bytes) {
    const std::string called = name != nullptr ? name : mangled != nullptr ? mangled : "a kernel";
    if (kernel == nullptr) refuse("register_kernel: " + called + " has no address");
    if (bounds.max_threads < 0 || bounds.max_threads > max_threads_per_block || bounds.min_blocks < 0)
        refuse("__launch_bounds__(" + std::to_string(bounds.max_threads) + ", " + std::to_string(bounds.min_blocks) +
               ") of " + called + ": at most 1024 threads a block");
    if (static_shared_bytes > max_dynamic_shared_bytes)
        refuse(called + " uses " + std::to_string(static_shared_bytes) +
               " bytes of static __shared__ memory, more than the 49152 a kernel may declare");
    kernel_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    read_environment(t);
    auto [it, made] = t.entries.try_emplace(kernel);
    entry& e = it->second;
    if (mangled != nullptr) e.mangled = mangled;
    if (name != nullptr) e.name = name;
    e.bounds = bounds;
    e.static_shared = static_shared_bytes;
    e.registers_by_name = budget_by_name(t, e);
    if (made) g_entries.fetch_add(1, std::memory_order_release);
    return 0;
}

cudaError_t set_register_budget(const void* kernel, int registers) {
    if (kernel == nullptr || registers < 0 || registers > 255) return record(cudaErrorInvalidValue);
    kernel_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    read_environment(t);
    auto [it, made] = t.entries.try_emplace(kernel);
    it->second.registers = registers;
    if (made) g_entries.fetch_add(1, std::memory_order_release);
    return cudaSuccess;
}

namespace internal {

compiled_kernel compiled_limits(const void* kernel) {
    compiled_kernel out;
    if (kernel == nullptr || g_entries.load(std::memory_order_acquire) == 0) return out;
    kernel_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(kernel);
    if (it == t.entries.end()) return out;
    const entry& e = it->second;
    out.registers = e.registers != 0 ? e.registers : e.registers_by_name;
    out.static_shared = e.static_shared;
    out.max_threads = max_threads_for_registers(out.registers);
    if (e.bounds.max_threads > 0 && e.bounds.max_threads < out.max_threads) out.max_threads = e.bounds.max_threads;
    return out;
}

}  // namespace internal
}  // namespace quvcuda::host
