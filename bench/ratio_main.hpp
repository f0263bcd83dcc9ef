// Benchmark main that also prints ratios between named benchmarks of the same run:
// QUVCUDA_BENCH_MAIN({{"ours", "theirs"}, ...}) prints "ours / theirs = x.xx" for each
// pair, from the real time per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qbench {

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    std::map<std::string, bool> from_median;
    // One time per benchmark: the median when repetitions were asked for, else the run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[name] = r.GetAdjustedRealTime();
                from_median[name] = true;
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !from_median[name]) {
                times[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Keeps a core busy for a moment so that the first benchmark does not run at a lower clock.
inline void warm_up() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    volatile double x = 1;
    while (std::chrono::steady_clock::now() < end)
        for (int k = 0; k < 10000; ++k) x = x * 1.0000001 + 1e-9;
}

inline int run(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    warm_up();
    collecting_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nratios (real time, lower is faster for the first):\n");
    for (const auto& p : pairs) {
        auto a = rep.times.find(p.first), b = rep.times.find(p.second);
        if (a == rep.times.end() || b == rep.times.end()) continue;
        std::printf("  %-48s / %-40s = %.3f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace qbench

#define QUVCUDA_BENCH_MAIN(...) \
    int main(int argc, char** argv) { return qbench::run(argc, argv, __VA_ARGS__); }
