// corvane trace: reads a trace file of a run with the format descriptions the cable builds wrote
// beside their modules, by name and in words, filtered, as text or JSON lines, with a summary.
#include "command_registry.h"
#include "exit_codes.h"

#include "audiostack/cable_builds.h"
#include "trace_reading.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

namespace {

// Options for one run. Read goes to ReadTrace as it is once RunTrace has filled it in; Level stays
// text until RunTrace parses it, and NoSummary is turned around into Read.Summary.
struct TraceOptions {
    cvreport::TraceReadOptions Read;
    std::string Level;
    bool NoSummary = false;
};

// Takes the options as parsed, finishes the read options, reads the trace and turns the outcome
// into the exit code the command's footer lists.
int RunTrace(TraceOptions& options) {
    if (!options.Level.empty()) {
        // The level is parsed only when the command runs, so a bad --level is reported here as a
        // usage error rather than by the option parser.
        options.Read.Filter.MaxLevel = cvreport::ParseLevel(options.Level);
        if (!options.Read.Filter.MaxLevel) {
            std::fprintf(stderr,
                         "corvane trace: bad value for --level: %s (error, information or a number)\n",
                         options.Level.c_str());
            return ExitUsage;
        }
    }
    // The default directory is two levels above the build A module, for example pkg/A/module gives
    // pkg, so the descriptions of every build beside it can be found.
    if (options.Read.FormatsDirectory.empty()) {
        // The driver packages of both builds, each with its description beside its module.
        options.Read.FormatsDirectory =
            std::filesystem::path(cvhost::CableModulePath("A")).parent_path().parent_path().string();
    }
    // Set here rather than bound to a flag because the flag is --no-summary, the opposite of the
    // field.
    options.Read.Summary = !options.NoSummary;
    // Damaged and Unreadable both leave the switch, as does any outcome not listed, and end at
    // ExitFileError.
    switch (cvreport::ReadTrace(options.Read, stdout, stderr, "corvane trace")) {
        case cvreport::TraceReadOutcome::Decoded:
            return ExitClean;
        case cvreport::TraceReadOutcome::Mismatch:
            return ExitAudioLost; // a check failed: the events are not what the description says
        case cvreport::TraceReadOutcome::BadFilter:
            return ExitUsage;
        case cvreport::TraceReadOutcome::Unreadable:
        case cvreport::TraceReadOutcome::Damaged:
            break;
    }
    return ExitFileError;
}

CommandRun SetUpTrace(CLI::App& command) {
    // The options are shared because the parser writes into their fields and the command runs
    // later; the lambda returned below keeps them alive until then.
    auto options = std::make_shared<TraceOptions>();
    // Positional and required, so the parser rejects a call without a file before RunTrace runs.
    command.add_option("FILE", options->Read.File, "a trace file (corvane demo --trace FILE writes one)")
        ->required();
    command.add_option("--formats", options->Read.FormatsDirectory,
                       "directory of the trace format descriptions (*.tracefmt.json); by default the one the "
                       "cable modules were built in");
    command.add_option("--format", options->Read.FormatFiles, "read this description instead (repeatable)");
    command.add_option("--unit", options->Read.Filter.Units,
                       "only events of these units: driver, device, stream, render-circuit, capture-circuit");
    command.add_option("--level", options->Level,
                       "only events at this level or more severe: error, information");
    command.add_option("--event", options->Read.Filter.Events, "only these events, by name or number");
    command.add_option("--serial", options->Read.Filter.Serials,
                       "only events that carry these stream serials");
    command.add_option("--build", options->Read.Filter.Builds,
                       "only events of these builds, e.g. CorvaneLineB");
    // The flag only switches the output form; filtering and the summary apply the same way in both
    // forms.
    command.add_flag("--json", options->Read.Json, "one JSON object per event, then one summary object");
    command.add_flag("--no-summary", options->NoSummary, "leave out the summary");
    command.footer(
        "Each event shows its sequence number, time (ms since the first event, and the raw counter),\n"
        "build, unit, level, name and number, thread and IRQL, and every value by name and in words.\n"
        "The summary counts the events by unit and level and says what the session lost.\n"
        "Exit codes: 0 decoded (losses are reported, not failed), 1 an event does not match its\n"
        "build's description, 2 usage (also a unit, event or build no description knows; the valid\n"
        "names are listed), 3 the file or a description cannot be read (a folder, a device, not a\n"
        "trace file), or the file is damaged (every intact record is printed first).\n"
        "Examples:\n"
        "  corvane demo --trace run.trace && corvane trace run.trace\n"
        "  corvane trace run.trace --unit stream --level error\n"
        "  corvane trace run.trace --serial 3 --json");
    // RunTrace reads the fields only when the command runs, after the parser has filled them in.
    return [options] { return RunTrace(*options); };
}

} // namespace

} // namespace corvane

// Registers SetUpTrace under the name trace, with its one-line description.
CORVANE_COMMAND(trace, 40, "read a trace file of the driver, by name and in words", corvane::SetUpTrace);
