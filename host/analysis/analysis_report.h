// The analysis put in front of people and scripts: a text summary, JSON, one SVG plot per rate
// pair (gnuplot) and a self-contained HTML page with the plots inline.
#pragma once

#include "response_analysis.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cvanalysis {

struct AnalysisRun {
    std::string Build;        // e.g. CorvaneLineA
    std::string DriverModule; // the module file measured
    std::vector<PairResult> Pairs;
};

std::string SummaryText(const AnalysisRun& run);
nlohmann::json SummaryJson(const AnalysisRun& run);

// Writes <dir>/<build>-<render>-<capture>-response.svg and -impulse.svg for each pair with
// gnuplot; returns the files written, or an empty list with *error.
std::vector<std::string> WritePlots(const AnalysisRun& run, const std::string& directory, std::string* error);

// One page: the build, the driver, the summary table and every plot inline.
std::string HtmlPage(const AnalysisRun& run, const std::vector<std::string>& plots);

} // namespace cvanalysis
