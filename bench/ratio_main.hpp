// SPDX-License-Identifier: Apache-2.0
// Benchmark main that also prints ratios between named benchmarks of the same run.
//
// Unless the command line says otherwise, every benchmark is repeated (9 rounds) with the
// repetitions of all benchmarks interleaved in random order, and each figure is the median
// of its rounds, so that machine noise hits every variant alike.
//
//   QUVCUDA_BENCH_MAIN({{"ours", "theirs"}, ...})   prints "ours / theirs = x.xx" per pair
//   qbench::run_rows(argc, argv, rows)              prints one table row per operation: our
//       time, the best peer's time and name, the ratio, and, where a ceiling benchmark is
//       named, our throughput as a fraction of it (bytes per second of both)
#pragma once

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qbench {

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;  // real time per iteration
    std::map<std::string, double> bytes_per_second;
    std::map<std::string, bool> from_median;
    // One time per benchmark: the median when repetitions were asked for, else the run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0 && !from_median[name];
            if (!median && !single) continue;
            seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto c = r.counters.find("bytes_per_second");
            if (c != r.counters.end()) bytes_per_second[name] = c->second;
            if (median) from_median[name] = true;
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

// The command line with the interleaved-rounds defaults added where it sets none.
inline std::vector<char*> with_defaults(int argc, char** argv) {
    static char reps[] = "--benchmark_repetitions=9";
    static char inter[] = "--benchmark_enable_random_interleaving=true";
    static char aggr[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    bool has_reps = false;
    for (int k = 1; k < argc; ++k) has_reps = has_reps || std::strncmp(argv[k], "--benchmark_repetitions", 23) == 0;
    if (!has_reps) {
        args.push_back(reps);
        args.push_back(inter);
        args.push_back(aggr);
    }
    args.push_back(nullptr);
    return args;
}

template <class Report>
int run_with(int argc, char** argv, Report report) {
    std::vector<char*> args = with_defaults(argc, argv);
    int n = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    std::printf("threads: %d (OMP_NUM_THREADS; pin with taskset for the same cores)\n", omp_get_max_threads());
    warm_up();
    collecting_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    report(rep);
    benchmark::Shutdown();
    return 0;
}

inline int run(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    return run_with(argc, argv, [&](collecting_reporter& rep) {
        std::printf("\nratios (real time, lower is faster for the first):\n");
        for (const auto& p : pairs) {
            auto a = rep.seconds.find(p.first), b = rep.seconds.find(p.second);
            if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
            std::printf("  %-48s / %-40s = %.3f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
        }
    });
}

struct row {
    std::string label;               // operation shown in the table
    std::string ours;                // our benchmark
    std::vector<std::string> peers;  // the alternatives; the fastest is the best peer
    std::string ceiling;             // optional benchmark whose bytes per second bound ours
};

inline std::string pretty_time(double s) {
    char buf[32];
    if (s >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    else if (s >= 1e-6) std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    else std::snprintf(buf, sizeof buf, "%.2f ns", s * 1e9);
    return buf;
}

inline int run_rows(int argc, char** argv, const std::vector<row>& rows) {
    return run_with(argc, argv, [&](collecting_reporter& rep) {
        std::printf("\nratio table (threads: %d; medians of interleaved rounds; ratio = ours / peer, lower is "
                    "faster for ours):\n",
                    omp_get_max_threads());
        std::printf("  %-22s %12s %12s  %-34s %7s  %s\n", "operation", "ours", "best peer", "(name)", "ratio",
                    "ours vs ceiling");
        for (const row& r : rows) {
            auto o = rep.seconds.find(r.ours);
            if (o == rep.seconds.end()) continue;
            std::string best;
            double tb = 0;
            for (const std::string& p : r.peers) {
                auto q = rep.seconds.find(p);
                if (q != rep.seconds.end() && (best.empty() || q->second < tb)) best = p, tb = q->second;
            }
            std::string ceil;
            auto c = rep.bytes_per_second.find(r.ceiling);
            auto ob = rep.bytes_per_second.find(r.ours);
            if (c != rep.bytes_per_second.end() && ob != rep.bytes_per_second.end()) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.1f GB/s = %.0f%% of %.1f GB/s", ob->second / 1e9,
                              100.0 * ob->second / c->second, c->second / 1e9);
                ceil = buf;
            }
            if (best.empty()) {
                std::printf("  %-22s %12s %12s  %-34s %7s  %s\n", r.label.c_str(), pretty_time(o->second).c_str(), "-",
                            "(no peer ran)", "-", ceil.c_str());
                continue;
            }
            std::printf("  %-22s %12s %12s  %-34s %7.3f  %s\n", r.label.c_str(), pretty_time(o->second).c_str(),
                        pretty_time(tb).c_str(), best.c_str(), o->second / tb, ceil.c_str());
            for (const std::string& p : r.peers) {
                auto q = rep.seconds.find(p);
                if (q == rep.seconds.end() || p == best) continue;
                std::printf("  %-22s %12s %12s  %-34s %7.3f\n", "", "", pretty_time(q->second).c_str(), p.c_str(),
                            o->second / q->second);
            }
        }
    });
}

}  // namespace qbench

#define QUVCUDA_BENCH_MAIN(...) \
    int main(int argc, char** argv) { return qbench::run(argc, argv, __VA_ARGS__); }
