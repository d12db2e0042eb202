// corvane demo: the cable end to end with a test signal and four recordings, and a verdict.
#include "command_registry.h"
#include "demo.h"

#include <memory>

namespace corvane {

namespace {

// Registers the demo's options on the subcommand and returns the callable that runs it. The
// options live in a shared_ptr because the parser writes into their fields by reference while it
// parses, and the returned lambda must still see those same fields after this function returns.
CommandRun SetUpDemo(CLI::App& command) {
    auto options = std::make_shared<DemoOptions>();
    command.add_option("--cable", options->Cable, "which cable to load: A or B")
        ->check(CLI::IsMember({"A", "B"}))
        ->capture_default_str();
    CLI::Option* fast =
        command.add_flag("--fast", options->Fast, "virtual time (the default): deterministic, far faster");
    CLI::Option* realTime = command.add_flag("--realtime", options->RealTime,
                                             "real time: one thread per client, woken by notifications");
    // Passing both --fast and --realtime is rejected by the parser as a usage error. Passing
    // neither leaves both flags false.
    fast->excludes(realTime);
    // Only values from 0.05 to 3600 are accepted, so an out-of-range length fails at parse time,
    // before RunDemo starts.
    command.add_option("--seconds", options->Seconds, "seconds of render audio")
        ->check(CLI::Range(0.05, 3600.0))
        ->capture_default_str();
    command
        .add_option("--driver", options->DriverModule, "load this driver module instead of the cable's own")
        ->check(CLI::ExistingFile);
    command.add_option("--trace,--trace-file", options->TraceFile,
                       "also write the driver's trace session to FILE (read it with corvane trace)");
    command.add_option("--json", options->JsonFile,
                       "write the report as JSON to FILE (- for standard output; docs/corvane-json.md)");
    command.add_option("--out", options->OutDir,
                       "keep the tones (tones.wav), the recordings (capture1-4.wav) and route's report "
                       "(route.json) in DIR; by default they go to a temporary folder that is removed");
    command.add_flag("-y,--overwrite", options->Overwrite, "replace the files of an earlier demo");
    command
        .add_option("--max-lost-frames", options->MaxLostFrames,
                    "frames a capture may lose to real-time glitches before the demo fails")
        ->check(NotNegative())
        ->capture_default_str();
    command.footer("Examples:\n"
                   "  corvane demo                      # CorvaneLineA, virtual time\n"
                   "  corvane demo --cable B --realtime --seconds 5\n"
                   "  corvane demo --trace demo.trace && corvane trace demo.trace\n"
                   "  corvane demo --seconds 600 --out demo-files --json demo.json\n"
                   "With -v the demo also lists every decoded trace event.");
    // The lambda holds its own copy of the shared pointer, which keeps the options alive until the
    // command runs. RunDemo's return value becomes the command's exit code.
    return [options] { return RunDemo(*options); };
}

} // namespace

} // namespace corvane

// Registers the subcommand "demo", with SetUpDemo as the function that sets up its options.
CORVANE_COMMAND(demo, 30, "play a test signal through a cable into four recordings and judge them",
                corvane::SetUpDemo);
