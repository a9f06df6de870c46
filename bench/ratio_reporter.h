// A console reporter that, after the usual table, prints the ratio of each
// benchmark to its reference measured in the same run, from a list of
// (benchmark, reference) name pairs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tamvix_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `pairs` maps a benchmark name prefix to its reference's prefix; each
    // run name "<prefix>/<args>" is matched with "<reference>/<args>".
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : ConsoleReporter(OO_Tabular), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, reference] : pairs_) {
            for (const auto& [run_name, time] : times_) {
                if (run_name.compare(0, name.size(), name) != 0) continue;
                const std::string args = run_name.substr(name.size());
                const auto ref = times_.find(reference + args);
                if (ref == times_.end() || ref->second <= 0) continue;
                char line[256];
                std::snprintf(line, sizeof line, "ratio %s / %s: %.3f (time)\n", run_name.c_str(),
                              (reference + args).c_str(), time / ref->second);
                GetOutputStream() << line;
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::map<std::string, double> times_;
};

}  // namespace tamvix_bench
