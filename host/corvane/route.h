// The route: a file into a cable's render endpoint, recordings out of its capture endpoint.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

struct RouteOptions {
    std::string Cable = "A";
    std::string DriverModule;         // a module to load instead of the cable's own, if any
    std::string Play;                 // "-": standard input (raw, with PlayAs)
    std::string PlayAs;               // RATE:CH:TYPE
    std::vector<std::string> Records; // OUT[:RATE:CH:TYPE][,mode=...][,container=wav|raw]
    bool RealTime = false;
    bool Fast = false; // the default; named only to exclude --realtime
    // Play the input's own samples, as an exclusive-mode client: only the cable's 24 formats.
    bool Exclusive = false;
    bool Overwrite = false; // replace outputs that exist
    uint32_t PeriodMs = 10;
    uint32_t Packets = 2;
    uint32_t CapturesFirstMs = 50;
    std::string TraceFile;
    std::string JsonFile;
    uint64_t MaxLostFrames = 0;
    bool Align = false; // trim each recording's whole frames of delay through the cable
    bool Quiet = false; // no progress and no report on standard output (errors still go to standard error)
    // Tests: called just before the render stream is told to run (a test moves the virtual clock into
    // an engine ms from here, where a real-time run call lands), and once it runs (a test makes the
    // engine timer late from here).
    std::function<void()> RenderAboutToRun;
    std::function<void()> RenderRunning;
    // Tests: the live lines go here, whatever standard error is, however short the input.
    std::FILE* LiveLinesTo = nullptr;
};

// Where a run's time went, for benchmarks: the wall time of the streaming part (from the first
// stream running to the last drained), the part of it inside the driver's engine callbacks (virtual
// time only) and the audio it moved.
struct RouteTiming {
    double WallSeconds = 0;
    double DriverSeconds = 0;
    double AudioSeconds = 0;
    uint64_t EngineMs = 0;
};

int RunRoute(const RouteOptions& options, RouteTiming* timing = nullptr);

} // namespace corvane
