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
