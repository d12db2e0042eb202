// tracedecode: reads a trace file written by a simulated trace session, with the trace format
// descriptions the driver builds install beside their modules, and prints it for a person (one
// line per event and a summary) or a script (--json: one JSON object per line).
#include "trace_reading.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The same codes as the corvane command's.
constexpr int ExitDecoded = 0;
constexpr int ExitMismatch = 1;
// These match the exit statuses listed in the usage text.
constexpr int ExitUsage = 2;
constexpr int ExitFileError = 3;

const char* const Usage = R"(usage: tracedecode [options] FILE

Prints the events of a trace file by name, with every value in words, then a summary of the
events shown and of the events the session lost.

options:
  --formats DIR    read the trace format descriptions (*.tracefmt.json) from DIR; by default the
                   directory the driver modules were built in
  --format FILE    read this description (repeatable; replaces the default directory)
  --unit NAME      only events of this unit: driver, device, stream, render-circuit,
                   capture-circuit (repeatable)
  --level LEVEL    only events at LEVEL or more severe: error, information, or a number
  --event NAME     only this event, by name or number (repeatable)
  --serial N       only events that carry stream serial number N (repeatable)
  --build NAME     only events of this build, e.g. CorvaneLineB (repeatable)
  --json           one JSON object per event, then one summary object
  --no-summary     leave out the summary
  --help           this text

exit status:
  0  every record was decoded with its build's description (lost events are shown in the
     summary and reported on standard error, but do not change the status)
  1  an event does not match its build's description, or its build has none
  2  bad usage: an unknown option, a missing value, no file or more than one, or a unit,
     event or build that no description knows (the valid names are listed)
  3  the file or a description cannot be read (a folder, a device, not a trace file), or the
     file is damaged (every intact record was printed, then the damage is reported)
)";

// Returns ExitUsage so that a caller can report and exit in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "tracedecode: %s\n(see tracedecode --help)\n", message.c_str());
    return ExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    // The default comes from a compile-time macro and is replaced only by --formats.
    std::string formatsDirectory = CV_DEFAULT_TRACE_FORMATS_DIR;
    std::vector<std::string> formatFiles;
    cvreport::TraceFilter filter;
    bool json = false;
    bool summary = true;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the outer loop skips the option's value.
        // It returns false when the option is the last argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        // Help ends the run at once; later arguments are never examined.
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return ExitDecoded;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--no-summary") {
            summary = false;
        } else if (arg == "--formats" || arg == "--format" || arg == "--unit" || arg == "--level" ||
                   arg == "--event" || arg == "--serial" || arg == "--build") {
            if (!value(&v)) {
                return UsageError("option " + arg + " needs a value");
            }
            if (arg == "--formats") {
                formatsDirectory = v;
            } else if (arg == "--format") {
                // Both formatsDirectory and the file list are passed on as they stand, and
                // ReadTrace decides which source is used.
                formatFiles.push_back(v);
            } else if (arg == "--unit") {
                filter.Units.push_back(v);
            } else if (arg == "--level") {
                filter.MaxLevel = cvreport::ParseLevel(v);
                // MaxLevel is tested as a boolean after assignment, so any parse result that
                // converts to false is bad usage.
                if (!filter.MaxLevel) {
                    return UsageError("bad value for --level: " + v + " (error, information or a number)");
                }
            } else if (arg == "--event") {
                filter.Events.push_back(v);
            } else if (arg == "--serial") {
                char* end = nullptr;
                // Parses in base 10, and the whole text must be consumed: "12x" leaves end at 'x'.
                // The empty check matters because "" consumes nothing yet leaves end at the
                // terminator, yielding 0.
                const unsigned long long serial = std::strtoull(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0') {
                    return UsageError("bad value for --serial: " + v + " (a stream serial number)");
                }
                filter.Serials.push_back(serial);
            } else {
                // Only --build is left of the listed value options.
                filter.Builds.push_back(v);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    // Exactly one file is accepted; files are counted only after all options have been parsed.
    if (files.size() != 1) {
        return UsageError(files.empty() ? "no trace file given" : "give one trace file");
    }

    cvreport::TraceReadOptions read;
    read.File = files[0];
    read.FormatsDirectory = formatsDirectory;
    read.FormatFiles = formatFiles;
    read.Filter = filter;
    read.Json = json;
    read.Summary = summary;
    // Unit, event and build names are checked only once descriptions are read, so BadFilter from
    // ReadTrace still maps to the usage status.
    switch (cvreport::ReadTrace(read, stdout, stderr, "tracedecode")) {
        case cvreport::TraceReadOutcome::Decoded:
            return ExitDecoded;
        case cvreport::TraceReadOutcome::Mismatch:
            return ExitMismatch;
        case cvreport::TraceReadOutcome::BadFilter:
            return ExitUsage;
        case cvreport::TraceReadOutcome::Unreadable:
        // Unreadable and Damaged leave the switch and reach the final return; any other outcome
        // not listed would end there as well.
        case cvreport::TraceReadOutcome::Damaged:
            break;
    }
    return ExitFileError;
}
