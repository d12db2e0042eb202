// Playing a test signal through the real driver and recording what comes out: the driver module
// is loaded into a fresh simulated system in virtual time, one render client and one capture
// client run 32-bit PCM stereo at the rates asked for, both started in the same engine
// millisecond, and the capture client's recording is returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvanalysis {

struct Recording {
    std::vector<int32_t> Left;  // one value per capture frame, from the stream's first frame
    std::vector<int32_t> Right; // the same signal went into both channels
    std::string Problem;        // empty when the run went as planned
};

// Plays `signal` (one value per render frame, both channels) at renderRate and records at
// captureRate for as long as the signal lasts plus tailMs.
Recording PlayThroughCable(const std::string& driverModule, uint32_t renderRate, uint32_t captureRate,
                           const std::vector<int32_t>& signal, uint32_t tailMs);

// Where the signal value of capture frame k stands in cable time (48 kHz CableFrames since both
// streams began): a converting capture stream takes Factor CableFrames per frame it emits, and the
// frame stands for the first of them, as render frame n enters at cable time n * Factor. This is
// the reckoning of the cable's delay figure (cable_delay.h), so a measured delay compares with it.
inline uint64_t CaptureFrameCableTime(uint64_t k, uint32_t captureRate) {
    return k * (48000 / captureRate);
}
inline uint64_t RenderFrameCableTime(uint64_t n, uint32_t renderRate) {
    return n * (48000 / renderRate);
}

} // namespace cvanalysis
