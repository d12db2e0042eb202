// corvane analyze: measures what a cable does to sound through its real driver, against the
// theory of its converters' coefficient tables, and writes the summaries, plots and page.
#include "command_registry.h"
#include "exit_codes.h"

#include "analysis_run.h"
#include "audiostack/cable_builds.h"

#include <cstdio>
#include <memory>
#include <string>

namespace corvane {

namespace {

// Options bound by SetUpAnalyze; Cable sets both the build name and, unless --driver was given,
// the driver module.
struct AnalyzeCommandOptions {
    std::string Cable = "A";
    cvanalysis::AnalyzeOptions Analysis;
};

int RunAnalyze(AnalyzeCommandOptions& options) {
    // Build always follows --cable, e.g. B gives CorvaneLineB, even when --driver names another
    // module.
    options.Analysis.Build = "CorvaneLine" + options.Cable;
    if (options.Analysis.DriverModule.empty()) {
        options.Analysis.DriverModule = cvhost::CableModulePath(options.Cable);
    }
    // The option's range check allows any value from 50 to 4000, so the multiple of 50 is enforced
    // here, e.g. 75 returns the usage code before any measurement runs.
    if (options.Analysis.StepHz % 50 != 0) {
        std::fprintf(stderr, "corvane analyze: --step must be a multiple of 50\n");
        return ExitUsage;
    }
    // -q: the files are written and the exit code tells; the summary is not printed.
    std::FILE* out = stdout;
    std::FILE* discard = nullptr;
    // Under -q the summary goes to the null device; if that cannot be opened the summary still
    // goes to standard output, and errors always go to standard error.
    if (CurrentVerbosity() == Verbosity::Quiet && (discard = std::fopen("/dev/null", "w")) != nullptr) {
        out = discard;
    }
    const cvanalysis::AnalyzeOutcome outcome = cvanalysis::RunAnalysis(options.Analysis, out, stderr);
    // Closed only after RunAnalysis has returned and written everything.
    if (discard != nullptr) {
        std::fclose(discard);
    }
    // Each outcome maps to one exit code; FileError, like any value not listed, ends at
    // ExitFileError below.
    switch (outcome) {
        case cvanalysis::AnalyzeOutcome::WithinTheory:
            return ExitClean;
        case cvanalysis::AnalyzeOutcome::OutsideTheory:
            return ExitAudioLost; // the check failed
        case cvanalysis::AnalyzeOutcome::DriverRefused:
            return ExitDriverRefused;
        case cvanalysis::AnalyzeOutcome::FileError:
            break;
    }
    return ExitFileError;
}

CommandRun SetUpAnalyze(CLI::App& command) {
    // Held in a shared_ptr so the run lambda returned below keeps the options alive after set-up
    // returns; CLI11 writes parsed values into this same object.
    auto options = std::make_shared<AnalyzeCommandOptions>();
    command.add_option("--cable", options->Cable, "which cable to measure: A or B")
        ->check(CLI::IsMember({"A", "B"}))
        ->capture_default_str();
    command.add_option("--out", options->Analysis.OutDir, "directory for the plots, summaries and page")
        ->capture_default_str();
    command.add_option("--driver", options->Analysis.DriverModule, "measure this driver module instead")
        ->check(CLI::ExistingFile);
    command
        .add_option("--step", options->Analysis.StepHz, "spacing of the stepped sine in Hz, a multiple of 50")
        ->check(CLI::Range(50u, 4000u))
        ->capture_default_str();
    command.add_flag("--html", options->Analysis.Html,
                     "also write analysis.html, one page with the plots inline");
    command.add_flag("--json", options->Analysis.Json, "print the summary as JSON instead of text");
    command.footer(
        "For every render x capture rate pair: the magnitude response (stepped sine) against the\n"
        "tables' theory, with the stop band measured where the rates let it be heard; the delay by\n"
        "design (as route reports it) and measured, in CableFrames and ms; pass band and stop band\n"
        "edges, ripple and attenuation; THD+N (20 Hz to min(20 kHz, 0.45 x rate), relative to the\n"
        "fundamental), THD, SNR and noise floor at 997 Hz -1 dBFS; the impulse response. 32-bit PCM\n"
        "stereo on both sides, virtual time. The page's method section says how each was measured.\n"
        "Exit codes: 0 every measured gain within the theory's tolerance and the 48 kHz pass-through\n"
        "bit-exact, 1 a response left the tolerance, 2 usage, 3 files could not be written (gnuplot\n"
        "draws the plots), 4 the driver refused.\n"
        "Examples:\n"
        "  corvane analyze --out analysis --html\n"
        "  corvane analyze --cable B --json");
    return [options] { return RunAnalyze(*options); };
}

} // namespace

} // namespace corvane

// Order 50 sets analyze's place in corvane --help, where smaller orders are listed first.
CORVANE_COMMAND(analyze, 50, "measure what a cable does to sound, with plots against the theory",
                corvane::SetUpAnalyze);
