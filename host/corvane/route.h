// The route: a file into a cable's render endpoint, recordings out of its capture endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct RouteOptions {
    std::string Cable = "A";
    std::string Play;
    std::string PlayAs;               // RATE:CH:TYPE
    std::vector<std::string> Records; // OUT[:RATE:CH:TYPE][,mode=...]
    bool RealTime = false;
    bool Fast = false; // the default; named only to exclude --realtime
    uint32_t PeriodMs = 10;
    uint32_t Packets = 2;
    uint32_t CapturesFirstMs = 50;
    std::string TraceFile;
    std::string JsonFile;
    uint64_t MaxLostFrames = 0;
    bool NoVerify = false;
};

int RunRoute(const RouteOptions& options);

} // namespace corvane
