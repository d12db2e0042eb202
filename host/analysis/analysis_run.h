// One whole analysis as a command runs it: every rate pair of one cable measured, the plots, the
// summaries and, when asked, the page written into a directory, and the summary printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cvanalysis {

struct AnalyzeOptions {
    std::string Build;        // CorvaneLineA or CorvaneLineB, for names and titles
    std::string DriverModule; // the module file to measure
    std::string OutDir = "analysis";
    bool Html = false;
    bool Json = false; // print the summary as JSON instead of text
    uint32_t StepHz = 250;
};

enum class AnalyzeOutcome {
    WithinTheory,  // every measured gain within tolerance, the pass-through bit-exact
    OutsideTheory, // a measured response left the theory's tolerance
    DriverRefused, // the driver could not be loaded or refused a stream
    FileError,     // the plots or the summaries could not be written
};

// Progress goes to err, the summary to out.
AnalyzeOutcome RunAnalysis(const AnalyzeOptions& options, FILE* out, FILE* err);

} // namespace cvanalysis
