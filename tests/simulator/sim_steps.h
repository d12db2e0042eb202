// The simulator's steps as data: what the audio stack, PnP and the clock do next. A run draws a
// list of steps from its seed; a replay or a shrink runs any subset of that list, so every step
// must make sense (or do nothing) whatever ran before it.
#pragma once

#include "sim_random.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cablesim {

enum class StepKind : uint8_t {
    CreateStream,    // A: offer seed, B: circuit (0 render, 1 capture), C: mode choice
    DeleteStream,    // frees the packets first, as the audio stack does
    AllocatePackets, // A: count choice, B: size choice, C: raw value
    FreePackets,     // A: 0 matching, 1 wrong count, 2 wrong table
    Prepare,
    Run,
    Pause,
    Release,
    SetRenderPacket, // A: packet offset choice, B: flags choice, C: end-of-stream length choice, D: content
    GetCapturePacket,
    QueryLatencyAndDrm, // A: DRM rights choice
    AdvanceTime,        // D: counter units
    InjectLateness,     // D: counter units for the device's next timer firing
    ReleaseDevice,
    PrepareDevice,
    // A: which fallible call fails (1-based), B: the call (0 create, 1 allocate, 2 prepare).
    FaultedCall,
    // Last, so that fuzz inputs keep their meaning: a working stream (A: one of the 24 formats, B:
    // circuit, C: packets), created, allocated, prepared and run.
    OpenStream,
};

struct Step {
    StepKind Kind = StepKind::AdvanceTime;
    uint8_t Build = 0;  // 0 or 1: which cable
    uint8_t Stream = 0; // index into the build's table of streams held by the audio stack
    uint32_t A = 0;
    uint32_t B = 0;
    uint32_t C = 0;
    uint64_t D = 0;
};

std::vector<Step> GenerateSteps(uint64_t seed, size_t count);
std::string Describe(const Step& step);

} // namespace cablesim
