// corvane route: an audio file into a cable's render endpoint, up to four recordings out of its
// capture endpoint.
#include "command_registry.h"
#include "exit_codes.h"
#include "route.h"

#include <memory>

namespace corvane {

namespace {

CommandRun SetUpRoute(CLI::App& command) {
    auto options = std::make_shared<RouteOptions>();
    command.add_option("--cable", options->Cable, "which cable: A or B")
        ->check(CLI::IsMember({"A", "B"}))
        ->capture_default_str();
    command.add_option("--play", options->Play, "the audio file to play into the render endpoint")
        ->required();
    command.add_option(
        "--as", options->PlayAs,
        "RATE:CH:TYPE of a .raw/.pcm input (other files bring their own format; nothing is converted)");
    command
        .add_option("--record", options->Records,
                    "OUT[:RATE:CH:TYPE][,mode=raw|default|communications]; up to four, TYPE s16|s24|s32|f32")
        ->required()
        ->take_all();
    CLI::Option* fast = command.add_flag("--fast", options->Fast,
                                         "virtual time (the default): as fast as the machine allows");
    CLI::Option* realTime = command.add_flag("--realtime", options->RealTime, "real time");
    fast->excludes(realTime);
    command.add_option("--period-ms", options->PeriodMs, "engine period, one packet")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    command.add_option("--packets", options->Packets, "packets per stream (1: loop buffer)")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    command
        .add_option("--captures-first-ms", options->CapturesFirstMs,
                    "start the recordings this long before the render stream")
        ->capture_default_str();
    command.add_option("--trace", options->TraceFile, "write the driver's trace session to FILE");
    command.add_option(
        "--json", options->JsonFile,
        "write the end report as JSON to FILE (- for standard output instead of the text report)");
    command
        .add_option("--max-lost-frames", options->MaxLostFrames,
                    "frames a recording may lose to real-time glitches before the route fails")
        ->capture_default_str();
    command.add_flag(
        "--align", options->Align,
        "trim the cable's delay from the start of each recording, so that it lines up with the "
        "input (to a fraction of a frame where the delay is not whole; the report says how much)");
    command.add_flag("--quiet", options->Quiet,
                     "no end report on standard output (the exit code still tells)");
    command.footer(
        "Examples:\n"
        "  corvane route --play music.wav --record copy.wav\n"
        "  corvane route --cable B --play voice.flac --record voice.wav:16000:1:s16,mode=communications \\\n"
        "      --record wide.wav:48000:2:f32 --realtime\n"
        "  corvane route --play in.raw --as 48000:2:s16 --record out.flac --json report.json");
    return [options] { return RunRoute(*options); };
}

} // namespace

} // namespace corvane

CORVANE_COMMAND(route, 20, "play an audio file through a cable into up to four recordings",
                corvane::SetUpRoute);
