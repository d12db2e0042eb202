// When a recording was hurt, and why: the engine timer's late and skipped ticks from the driver's
// trace, and the gaps the client never received, as time ranges of the recording (ms and frames
// from its first frame). A list a person can hold up against the file in an editor.
#pragma once

#include "media/recording.h"
#include "report/driver_statistics.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct Glitch {
    uint64_t FirstFrame = 0; // of the recording
    uint64_t Frames = 0;
    double StartMs = 0; // the same range in ms of the recording
    double EndMs = 0;
    std::string Cause;
    // The engine skipped audio, or the client never got it. A late tick that caught up loses
    // nothing in the driver, but a client whose packets were already due then may have played or
    // read late (its own counters say so).
    bool Loss = false;
};

// Where a recording sits on the engine's timeline: its first frame was the capture's position
// at StartQpc (the counter value its position query gave), at SampleRate.
struct RecordingClock {
    uint64_t StartQpc = 0;
    uint32_t SampleRate = 0;
    uint64_t TrimmedFrames = 0; // left out of the file after StartQpc's frame (--align)
};

// At most this many glitches are listed per recording; the rest are counted in the last line.
constexpr size_t MaxGlitchesListed = 20;

// The glitches of one recording, in the order of the recording's time. Late ticks before the
// recording's first frame are left out: they hurt nothing that was kept.
std::vector<Glitch> RecordingGlitches(const cvreport::TraceDigest& driver, const RecordingClock& clock,
                                      const std::vector<cvmedia::FrameRange>& gaps, uint64_t gapCount);

} // namespace corvane
