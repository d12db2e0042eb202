// How a command joins corvane: a file defines its options and its run function and registers them
// with CORVANE_COMMAND. The main program never needs to know the list of commands.
//
//   namespace {
//   corvane::CommandRun SetUpList(CLI::App& command) {
//       auto options = std::make_shared<ListOptions>();
//       command.add_option("--cable", options->Cable, "...");
//       return [options] { return RunList(*options); };
//   }
//   } // namespace
//   CORVANE_COMMAND(list, 10, "show the endpoints, pins, modes and formats", SetUpList);
//
// The set-up function runs before parsing and binds the options; the returned run function is
// called only when its command was chosen on the command line and returns an ExitCode.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

namespace corvane {

using CommandRun = std::function<int()>;
using CommandSetUp = CommandRun (*)(CLI::App& command);

struct CommandEntry {
    const char* Name;
    int Order; // position in `corvane --help`, smallest first
    const char* Summary;
    CommandSetUp SetUp;
};

// Every registered command, sorted by Order.
std::vector<CommandEntry> RegisteredCommands();

// -q/--quiet and -v/--verbose, which every command takes (the main program adds them to each).
// Quiet: no progress and no report on standard output; errors still go to standard error and the
// exit code tells. Verbose: every command says more (the demo lists every trace event, route lists
// every counter, also those at zero).
enum class Verbosity { Quiet, Normal, Verbose };
Verbosity CurrentVerbosity();
void AddVerbosityFlags(CLI::App& command);

// A count that must be neither negative nor absurd: CLI11 would wrap "-5" into an unsigned 2^64 - 5
// and saturate a number past 2^64.
CLI::Validator NotNegative();

struct CommandRegistrar {
    explicit CommandRegistrar(const CommandEntry& entry);
};

} // namespace corvane

#define CORVANE_COMMAND(name, order, summary, setUp)                                                         \
    static const ::corvane::CommandRegistrar corvaneCommandRegistrar_##name(                                 \
        ::corvane::CommandEntry{#name, order, summary, setUp})
