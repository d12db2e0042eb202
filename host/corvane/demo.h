// The demo: CorvaneLineA in the simulated system, one render client playing two tones while four
// capture clients record in four other formats, then a report of what went in and came out.
#pragma once

#include <string>

namespace corvane {

struct DemoOptions {
    double Seconds = 2.0;     // of render audio
    bool RealTime = false;    // virtual time otherwise
    std::string DriverModule; // the CorvaneLineA module to load
    std::string TraceFile;    // where to write the trace session, if anywhere
    bool Verbose = false;     // also list every trace event
};

// Returns the process exit code: 0 when every capture client heard the tones.
int RunDemo(const DemoOptions& options);

} // namespace corvane
