// corvane: the cable's command line.
#include "demo.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void PrintUsage() {
    std::printf(
        "usage: corvane demo [--fast | --realtime] [--seconds N] [--driver PATH] [--trace-file PATH] "
        "[--verbose]\n"
        "\n"
        "  demo          load CorvaneLineA into the simulated system, play a stereo test signal into its\n"
        "                render endpoint while four capture clients record in four other formats, and\n"
        "                report what went in and came out, with the driver's own statistics\n"
        "  --fast        virtual time (the default): deterministic, faster than real time\n"
        "  --realtime    real time: one thread per client, woken by the driver's notifications\n"
        "  --seconds N   seconds of render audio (default 2)\n"
        "  --driver PATH the driver module to load (default: the CorvaneLineA built with this program)\n"
        "  --trace-file PATH  also write the trace session to PATH (read it with tracedecode)\n"
        "  --verbose     list every decoded trace event\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "help" || std::string_view(argv[1]) == "--help") {
        PrintUsage();
        return argc < 2 ? 2 : 0;
    }
    if (std::string_view(argv[1]) != "demo") {
        std::fprintf(stderr, "corvane: unknown command '%s'\n\n", argv[1]);
        PrintUsage();
        return 2;
    }
    corvane::DemoOptions options;
    options.DriverModule = CV_DEFAULT_DRIVER_MODULE;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvane: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--fast") {
            options.RealTime = false;
        } else if (arg == "--realtime") {
            options.RealTime = true;
        } else if (arg == "--seconds") {
            char* end = nullptr;
            const char* text = value("--seconds");
            options.Seconds = std::strtod(text, &end);
            if (end == text || *end != '\0' || !(options.Seconds > 0.05) || options.Seconds > 3600) {
                std::fprintf(stderr, "corvane: --seconds wants a number from 0.05 to 3600\n");
                return 2;
            }
        } else if (arg == "--driver") {
            options.DriverModule = value("--driver");
        } else if (arg == "--trace-file") {
            options.TraceFile = value("--trace-file");
        } else if (arg == "--verbose") {
            options.Verbose = true;
        } else {
            std::fprintf(stderr, "corvane: unknown option '%s'\n\n", argv[i]);
            PrintUsage();
            return 2;
        }
    }
    return corvane::RunDemo(options);
}
