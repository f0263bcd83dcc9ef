// qbench::run_interleaved: the ratio main of ratio_main.hpp with repetitions of every
// benchmark shuffled into one another (--benchmark_repetitions=7, random interleaving,
// medians), so that machine noise hits all variants alike. Flags given on the command
// line come later and win.
#pragma once

#include "ratio_main.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qbench {

inline int run_interleaved(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    static char repetitions[] = "--benchmark_repetitions=7";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> args{argv[0], repetitions, interleave, aggregates};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    return run(static_cast<int>(args.size()) - 1, args.data(), pairs);
}

}  // namespace qbench
