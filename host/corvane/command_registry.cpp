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

} // namespace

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
