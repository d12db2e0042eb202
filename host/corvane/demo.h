// The demo: CorvaneLineA in the simulated system, one render client playing two tones while four
// capture clients record in four other formats, then a report of what went in and came out.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct DemoOptions {
    double Seconds = 2.0; // of render audio
    bool RealTime = false;
    bool Fast = false;          // the default; named only to exclude --realtime    // virtual time otherwise
    std::string Cable = "A";    // the build to load, A or B
    std::string DriverModule;   // a module to load instead of the cable's own, if any
    uint64_t MaxLostFrames = 0; // per capture, to real-time glitches
    std::string TraceFile;      // where to write the trace session, if anywhere
    bool Verbose = false;       // also list every trace event
};

// Returns the process exit code: 0 when every capture client heard the tones.
int RunDemo(const DemoOptions& options);

} // namespace corvane
