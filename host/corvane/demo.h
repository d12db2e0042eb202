// The demo: a route of two known tones through a cable into four recordings in four other formats,
// then what each recording holds, block by block, and a verdict.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct DemoOptions {
    double Seconds = 2.0; // of render audio
    bool RealTime = false;
    bool Fast = false;          // the default; named only to exclude --realtime
    std::string Cable = "A";    // the build to load, A or B
    std::string DriverModule;   // a module to load instead of the cable's own, if any
    uint64_t MaxLostFrames = 0; // per capture, to real-time glitches
    std::string TraceFile;      // where to write the trace session, if anywhere
    std::string JsonFile;       // where to write the report as JSON ("-": standard output)
    std::string OutDir;         // where to keep the tones and recordings; a temporary folder otherwise
    bool Overwrite = false;     // replace files of an earlier demo in OutDir
};

// Returns the process exit code: 0 when every recording heard the tones and the route passed.
int RunDemo(const DemoOptions& options);

} // namespace corvane
