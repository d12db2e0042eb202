/*
 * Runs one whole analysis. It checks the output folder first, then measures all nine render and
 * capture pairs drawn from 48, 24 and 16 kHz through the driver, and prints the summary. Only when
 * every pair was measured does it write the plots, both summaries and, if asked, the page. A
 * folder failure returns FileError before anything is measured. A pair with a Problem returns
 * DriverRefused after the summary is printed. A write failure returns FileError. Otherwise the
 * result is within or outside theory.
 */
#include "analysis_run.h"

#include "analysis_report.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace cvanalysis {

namespace {

// The output folder is made (or found) and tried before anything is measured, so that a path
// that cannot take the files fails in a moment with a message, not after the measurements.
bool PrepareOutputFolder(const std::string& directory, FILE* err) {
    // The error_code overloads report failures instead of throwing. A path that does not exist
    // yields a status for which exists() is false, so it goes on to be created.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(directory, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        std::fprintf(err, "corvane analyze: --out %s is a file, not a folder\n", directory.c_str());
        return false;
    }
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        std::fprintf(err, "corvane analyze: cannot make the folder %s: %s\n", directory.c_str(),
                     ec.message().c_str());
        return false;
    }
    // W_OK lets files be created in the folder and X_OK lets paths inside it be opened. errno is
    // read right after the failing call.
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(err, "corvane analyze: cannot write into %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

AnalyzeOutcome RunAnalysis(const AnalyzeOptions& options, FILE* out, FILE* err) {
    if (!PrepareOutputFolder(options.OutDir, err)) {
        return AnalyzeOutcome::FileError;
    }
    AnalysisRun run;
    run.Build = options.Build;
    run.DriverModule = options.DriverModule;
    AnalysisOptions measurement;
    measurement.ToneStepHz = options.StepHz;
    const ConverterTables tables = BuildTables();
    bool measured = true;
    bool withinTheory = true;
    // Render is the outer loop, so Pairs holds 48→48, 48→24, 48→16, 24→48 and so on, nine entries
    // in all.
    for (uint32_t render : {48000u, 24000u, 16000u}) {
        for (uint32_t capture : {48000u, 24000u, 16000u}) {
            std::fprintf(err, "measuring render %u Hz -> capture %u Hz\n", render, capture);
            run.Pairs.push_back(AnalysePair(run.DriverModule, tables, render, capture, measurement));
            const PairResult& pair = run.Pairs.back();
            if (!pair.Problem.empty()) {
                std::fprintf(err, "  %s\n", pair.Problem.c_str());
                measured = false;
            }
            // A pair counts against theory if any point is out of tolerance, or if it is marked
            // neither Converts nor BitExact. So a pair that does not convert has to be bit-exact.
            withinTheory = withinTheory && pair.OutOfTolerance == 0 && (pair.Converts || pair.BitExact);
        }
    }
    const std::string text = SummaryText(run);
    const std::string summary = SummaryJson(run).dump(1);
    // Both texts are built either way, since both are written to files later; --json only picks
    // which one is printed.
    std::fputs(options.Json ? (summary + "\n").c_str() : text.c_str(), out);
    // The summary is already printed, so partial results still reach out. Nothing is written into
    // the folder for a refused run.
    if (!measured) {
        return AnalyzeOutcome::DriverRefused;
    }

    std::string error;
    const std::vector<std::string> plots = WritePlots(run, options.OutDir, &error);
    // WritePlots signals failure with an empty list and puts the reason in error.
    if (plots.empty()) {
        std::fprintf(err, "%s\n", error.c_str());
        return AnalyzeOutcome::FileError;
    }
    std::ofstream textFile(options.OutDir + "/summary.txt");
    textFile << text;
    std::ofstream jsonFile(options.OutDir + "/summary.json");
    jsonFile << summary << '\n';
    // Each stream's state catches both a failed open and a failed insertion.
    bool written = static_cast<bool>(textFile) && static_cast<bool>(jsonFile);
    if (options.Html) {
        std::ofstream page(options.OutDir + "/analysis.html");
        page << HtmlPage(run, plots);
        written = written && static_cast<bool>(page);
    }
    if (!written) {
        std::fprintf(err, "cannot write the summaries into %s\n", options.OutDir.c_str());
        return AnalyzeOutcome::FileError;
    }
    std::fprintf(err, "wrote %zu plots, summary.txt, summary.json%s into %s\n", plots.size(),
                 options.Html ? " and analysis.html" : "", options.OutDir.c_str());
    // Reached only when every file was written, so FileError always takes precedence over the
    // theory result.
    return withinTheory ? AnalyzeOutcome::WithinTheory : AnalyzeOutcome::OutsideTheory;
}

} // namespace cvanalysis
