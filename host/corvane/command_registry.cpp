#include "command_registry.h"

#include <algorithm>

namespace corvane {

namespace {

// A function-local list, so that registrars in other files may run in any order during static
// initialisation without meeting an unconstructed vector.
std::vector<CommandEntry>& Registry() {
    static std::vector<CommandEntry> entries;
    return entries;
}

bool quiet = false;
bool verbose = false;

} // namespace

Verbosity CurrentVerbosity() {
    return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
}

void AddVerbosityFlags(CLI::App& command) {
    CLI::Option* quietFlag = command.add_flag(
        "-q,--quiet", quiet, "no progress and no report (errors still shown; the exit code tells)");
    CLI::Option* verboseFlag = command.add_flag("-v,--verbose", verbose, "say more");
    quietFlag->excludes(verboseFlag);
}

CLI::Validator NotNegative() {
    return CLI::Validator(
        [](std::string& text) {
            if (text.rfind('-', 0) == 0) {
                return "must be 0 or more, not " + text;
            }
            // Past 10^18 a count would wrap or saturate on the way in; no run is that long.
            return text.size() > 18 ? text + " is beyond any run's length" : std::string();
        },
        "0 or more");
}

CommandRegistrar::CommandRegistrar(const CommandEntry& entry) {
    Registry().push_back(entry);
}

std::vector<CommandEntry> RegisteredCommands() {
    std::vector<CommandEntry> entries = Registry();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CommandEntry& a, const CommandEntry& b) { return a.Order < b.Order; });
    return entries;
}

} // namespace corvane
