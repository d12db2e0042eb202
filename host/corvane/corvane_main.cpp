// corvane: the cable's command line. Each command lives in its own file and registers itself (see
// command_registry.h); this file only parses and dispatches.
#include "command_registry.h"
#include "exit_codes.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    CLI::App app{"corvane: route audio through the CorvaneLine virtual cable (simulated system)", "corvane"};
    app.set_version_flag("--version", std::string("corvane ") + CV_VERSION +
                                          " (cable builds CorvaneLineA and CorvaneLineB)");
    app.require_subcommand(1);
    app.footer("Exit codes: 0 clean, 1 audio lost beyond the allowed limit, 2 usage, 3 file error,\n"
               "4 the driver refused (status named), 130 interrupted.\n"
               "Run `corvane COMMAND --help` for a command's options and examples.");

    std::vector<std::pair<CLI::App*, corvane::CommandRun>> commands;
    for (const corvane::CommandEntry& entry : corvane::RegisteredCommands()) {
        CLI::App* command = app.add_subcommand(entry.Name, entry.Summary);
        commands.emplace_back(command, entry.SetUp(*command));
        corvane::AddVerbosityFlags(*command);
    }

    // CLI11 would call a stray word a missing subcommand; name it plainly instead.
    const auto known = [&commands](const std::string& word) {
        for (const auto& entry : commands) {
            if (entry.first->get_name() == word) {
                return true;
            }
        }
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
        std::fprintf(stderr, "corvane: unknown command '%s'\nRun with --help for the commands.\n", argv[1]);
        return corvane::ExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version are answers, not errors; everything else is a usage error, named with
        // the command it belongs to.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error) == 0 ? corvane::ExitClean : corvane::ExitUsage;
        }
        std::string name = "corvane";
        std::string help = "corvane --help";
        for (const auto& entry : commands) {
            if (entry.first->parsed()) {
                name += " " + entry.first->get_name();
                help = "corvane " + entry.first->get_name() + " --help";
            }
        }
        std::fprintf(stderr, "%s: %s\nRun %s for the options.\n", name.c_str(), error.what(), help.c_str());
        return corvane::ExitUsage;
    }
    for (auto& [command, run] : commands) {
        if (command->parsed()) {
            return run();
        }
    }
    return corvane::ExitUsage;
}
