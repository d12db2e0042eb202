// Console output with every figure also given as a ratio against the literal scalar form measured
// in the same run. A benchmark whose name holds "/literal" is a yardstick; any other benchmark whose
// name equals a yardstick's with that part replaced (e.g. "/vector" or "/scalar") gets the counter
// x_literal = yardstick time / its time: 4.0 means four times as fast as the literal form. The
// yardstick must be registered (and so run) before the benchmarks measured against it. With
// repetitions, each aggregate (mean, median, ...) is compared with the same aggregate.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace cvbench {

class LiteralRatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that saved output stays plain text.
    LiteralRatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> withRatios = runs;
        for (Run& run : withRatios) {
            const std::string name = run.run_name.str();
            const std::string key = run.aggregate_name;
            if (name.find("/literal") != std::string::npos) {
                yardsticks_[name + "|" + key] = run.GetAdjustedRealTime();
                continue;
            }
            const std::string yardstick = std::regex_replace(name, std::regex("/[a-z0-9_]+"), "/literal",
                                                             std::regex_constants::format_first_only);
            auto found = yardsticks_.find(yardstick + "|" + key);
            if (found != yardsticks_.end() && run.GetAdjustedRealTime() > 0 && key != "stddev" &&
                key != "cv") {
                run.counters["x_literal"] = benchmark::Counter(found->second / run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(withRatios);
    }

private:
    std::map<std::string, double> yardsticks_;
};

inline int RunWithLiteralRatios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    LiteralRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace cvbench
