// corvane route: an audio file into a cable's render endpoint, up to four recordings out of its
// capture endpoint.
#include "command_registry.h"
#include "exit_codes.h"
#include "route.h"

#include <memory>

namespace corvane {

namespace {

// Options live in a shared_ptr so that the closure returned at the end still owns them after
// SetUpRoute returns; CLI11 writes each parsed value straight into its field.
CommandRun SetUpRoute(CLI::App& command) {
    auto options = std::make_shared<RouteOptions>();
    command.add_option("--cable", options->Cable, "which cable: A or B")
        ->check(CLI::IsMember({"A", "B"}))
        ->capture_default_str();
    command
        .add_option("--play", options->Play,
                    "the audio file to play into the render endpoint (- reads raw audio from standard input)")
        ->required();
    command.add_option(
        "--as", options->PlayAs,
        "RATE:CH:TYPE of a .raw/.pcm input or of standard input (other files bring their own)");
    // take_all keeps the values of every --record occurrence, so each repeat adds one more
    // recording to Records instead of replacing the last.
    command
        .add_option(
            "--record", options->Records,
            "OUT[:RATE[:CH[:TYPE]]][,mode=raw|default|communications][,container=wav|raw]; up to four. "
            "Fields left out (or empty, as in out.wav::1) come from the input; RATE as 48000 or 48k, "
            "TYPE s16|s24|s32|f32; OUT - is standard output (WAV, or raw with container=raw)")
        ->required()
        ->take_all();
    command.add_flag("-y,--overwrite", options->Overwrite,
                     "replace outputs that exist (otherwise refused, exit 3)");
    command.add_flag("--exclusive", options->Exclusive,
                     "offer the input's own format to the driver, as an exclusive-mode client: only the "
                     "cable's 24 formats play (by default the audio engine converts any other)");
    // Fast itself is never read here. Both flags exist so that excludes() can turn --fast together
    // with --realtime into a parse error.
    CLI::Option* fast = command.add_flag("--fast", options->Fast,
                                         "virtual time (the default): as fast as the machine allows");
    CLI::Option* realTime = command.add_flag("--realtime", options->RealTime, "real time");
    fast->excludes(realTime);
    command.add_option("--period-ms", options->PeriodMs, "engine period, one packet")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    // Only 1 or 2 packets are accepted; 1 selects the loop buffer named in the help.
    command.add_option("--packets", options->Packets, "packets per stream (1: loop buffer)")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    command
        .add_option("--captures-first-ms", options->CapturesFirstMs,
                    "start the recordings this long before the render stream")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    command.add_option("--trace", options->TraceFile, "write the driver's trace session to FILE");
    command.add_option(
        "--json", options->JsonFile,
        "write the end report as JSON to FILE (- for standard output instead of the text report)");
    // NotNegative rejects a negative count at parse time, before it would reach the unsigned
    // field.
    command
        .add_option("--max-lost-frames", options->MaxLostFrames,
                    "frames a recording may lose to real-time glitches before the route fails")
        ->check(NotNegative())
        ->capture_default_str();
    // Align is a plain flag with no value: present means trim, absent means keep the delay.
    command.add_flag(
        "--align", options->Align,
        "trim the cable's delay from the start of each recording, so that it lines up with the "
        "input (to a fraction of a frame where the delay is not whole; the report says how much)");
    // The footer is printed after the option list in this command's help.
    command.footer(
        "Examples:\n"
        "  corvane route --play music.wav --record copy.wav          # a copy in the input's format\n"
        "  corvane route --play song.mp3 --record voice.wav:16k:1    # 16 kHz mono, the type of the input\n"
        "  corvane route --cable B --play voice.flac --record voice.wav:16000:1:s16,mode=communications \\\n"
        "      --record wide.wav:48000:2:f32 --realtime\n"
        "  corvane route --play in.raw --as 48000:2:s16 --record out.flac --json report.json\n"
        "  producer | corvane route --play - --as 48k:2:s16 --record - | consumer");
    // The closure runs only after parsing. Quiet is taken from the verbosity current at that
    // moment, so whatever verbosity is in force when the command runs applies. No timing pointer
    // is passed, so RunRoute gets nullptr, and its return value becomes the command's exit code.
    return [options] {
        options->Quiet = CurrentVerbosity() == Verbosity::Quiet;
        return RunRoute(*options);
    };
}

} // namespace

} // namespace corvane

// Registers the route command's name, description and setup function with the command registry.
CORVANE_COMMAND(route, 20, "play an audio file through a cable into up to four recordings",
                corvane::SetUpRoute);
