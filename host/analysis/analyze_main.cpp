// cvanalyze: the analysis without the corvane command around it (same options, same exit codes as
// `corvane analyze`).
#include "analysis_run.h"
#include "audiostack/cable_builds.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

// The same codes as the corvane command's.
constexpr int ExitWithinTheory = 0;
// Each AnalyzeOutcome maps to exactly one code. 2 is for usage errors that stop before the
// analysis runs.
constexpr int ExitOutsideTheory = 1;
constexpr int ExitUsage = 2;
constexpr int ExitFileError = 3;
constexpr int ExitDriverRefused = 4;

} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Measures the cable through its driver: for each render x capture rate pair the magnitude response "
        "(stepped sine), the delay in CableFrames, THD+N, SNR and noise floor at 997 Hz -1 dBFS and the "
        "impulse response, against the theoretical response of the converters' coefficient tables.",
        "cvanalyze"};
    std::string cable = "A";
    cvanalysis::AnalyzeOptions options;
    // The letter is kept as given; Build and the default module are derived from it after parsing.
    app.add_option("--cable", cable, "which cable to measure: A or B")->check(CLI::IsMember({"A", "B"}));
    app.add_option("--out", options.OutDir, "directory for the plots, summary.txt, summary.json and the page")
        ->capture_default_str();
    app.add_option("--driver", options.DriverModule, "driver module to measure (default: the cable's own)");
    // Range only bounds the value. The multiple-of-50 rule is checked after parsing.
    app.add_option("--step", options.StepHz, "spacing of the stepped sine in Hz, a multiple of 50")
        ->check(CLI::Range(50u, 4000u))
        ->capture_default_str();
    app.add_flag("--html", options.Html,
                 "also write analysis.html: one self-contained page with the plots inline");
    app.add_flag("--json", options.Json, "print the summary as JSON instead of text");
    app.footer(
        "exit status:\n  0  every measured gain lies within the theory's tolerance, and the 48 kHz "
        "pass-through is bit-exact\n  1  a measured response left the theory's tolerance\n  2  bad usage: an "
        "unknown option or a bad value\n  3  the plots or summaries could not be written (is gnuplot "
        "installed?)\n  4  the driver could not be loaded or refused a stream");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ExitWithinTheory;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "cvanalyze: %s\n(see cvanalyze --help)\n", e.what());
        return ExitUsage;
    }
    // For example, 275 passes Range(50, 4000) but leaves a remainder of 25 here and is refused,
    // while 250 passes.
    if (options.StepHz % 50 != 0) {
        std::fprintf(stderr, "cvanalyze: --step must be a multiple of 50\n");
        return ExitUsage;
    }
    options.Build = "CorvaneLine" + cable;
    // No --driver means the cable's own module for the chosen letter.
    if (options.DriverModule.empty()) {
        options.DriverModule = cvhost::CableModulePath(cable);
    }
    // FileError breaks out to the shared return below, which also covers any value not listed.
    switch (cvanalysis::RunAnalysis(options, stdout, stderr)) {
        case cvanalysis::AnalyzeOutcome::WithinTheory:
            return ExitWithinTheory;
        case cvanalysis::AnalyzeOutcome::OutsideTheory:
            return ExitOutsideTheory;
        case cvanalysis::AnalyzeOutcome::DriverRefused:
            return ExitDriverRefused;
        case cvanalysis::AnalyzeOutcome::FileError:
            break;
    }
    return ExitFileError;
}
