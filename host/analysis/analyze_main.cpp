// cvanalyze: measures what a cable does to sound through its real driver, for every rate pair, and
// writes the summary (text or JSON), the plots and, with --html, one page with everything inline.
#include "analysis_report.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>

namespace {

constexpr int ExitWithinTheory = 0;
constexpr int ExitUsage = 1;
constexpr int ExitNotMeasured = 2;
constexpr int ExitOutsideTheory = 3;

} // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Measures the cable through its driver: for each render x capture rate pair the magnitude response "
        "(stepped sine), the delay in CableFrames, THD+N, SNR and noise floor at 997 Hz -1 dBFS and the "
        "impulse response, against the theoretical response of the converters' coefficient tables.",
        "cvanalyze"};
    std::string cable = "A";
    std::string outDir = "analysis";
    std::string driver;
    bool html = false;
    bool json = false;
    uint32_t step = 250;
    app.add_option("--cable", cable, "which cable to measure: A (CorvaneLineA) or B (CorvaneLineB)")
        ->check(CLI::IsMember({"A", "B"}));
    app.add_option("--out", outDir, "directory for the plots, summary.txt, summary.json and the page")
        ->capture_default_str();
    app.add_option("--driver", driver, "driver module to measure (default: the built module of the cable)");
    app.add_option("--step", step, "spacing of the stepped sine in Hz, a multiple of 50")
        ->check(CLI::Range(50u, 4000u))
        ->capture_default_str();
    app.add_flag("--html", html, "also write analysis.html: one self-contained page with the plots inline");
    app.add_flag("--json", json, "print the summary as JSON instead of text");
    app.footer(
        "exit status:\n  0  every measured gain lies within the theory's tolerance, and the 48 kHz "
        "pass-through is bit-exact\n  1  bad usage: an unknown option or a bad value\n  2  the driver could "
        "not be measured or the plots not drawn\n  3  a measured response left the theory's tolerance");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ExitWithinTheory;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "cvanalyze: %s\n(see cvanalyze --help)\n", e.what());
        return ExitUsage;
    }
    if (step % 50 != 0) {
        std::fprintf(stderr, "cvanalyze: --step must be a multiple of 50\n");
        return ExitUsage;
    }

    cvanalysis::AnalysisRun run;
    run.Build = "CorvaneLine" + cable;
    run.DriverModule = driver.empty() ? std::string(CV_DRIVER_MODULE_DIR) + "/" + run.Build + ".so" : driver;
    cvanalysis::AnalysisOptions options;
    options.ToneStepHz = step;
    const cvanalysis::ConverterTables tables = cvanalysis::BuildTables();
    bool measured = true;
    bool withinTheory = true;
    for (uint32_t render : {48000u, 24000u, 16000u}) {
        for (uint32_t capture : {48000u, 24000u, 16000u}) {
            std::fprintf(stderr, "measuring render %u Hz -> capture %u Hz\n", render, capture);
            run.Pairs.push_back(cvanalysis::AnalysePair(run.DriverModule, tables, render, capture, options));
            const cvanalysis::PairResult& pair = run.Pairs.back();
            measured = measured && pair.Problem.empty();
            withinTheory = withinTheory && pair.OutOfTolerance == 0 && (pair.Converts || pair.BitExact);
        }
    }

    std::string error;
    const std::vector<std::string> plots = cvanalysis::WritePlots(run, outDir, &error);
    if (plots.empty()) {
        std::fprintf(stderr, "cvanalyze: %s\n", error.c_str());
        measured = false;
    }
    const std::string text = cvanalysis::SummaryText(run);
    const std::string summary = cvanalysis::SummaryJson(run).dump(1);
    std::ofstream(outDir + "/summary.txt") << text;
    std::ofstream(outDir + "/summary.json") << summary << '\n';
    if (html) {
        std::ofstream(outDir + "/analysis.html") << cvanalysis::HtmlPage(run, plots);
    }
    std::fputs(json ? (summary + "\n").c_str() : text.c_str(), stdout);
    if (!measured) {
        return ExitNotMeasured;
    }
    return withinTheory ? ExitWithinTheory : ExitOutsideTheory;
}
