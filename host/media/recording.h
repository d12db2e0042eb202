// A capture stream's recording on its way to a file: the spans the client copies out of the
// driver's packets arrive by absolute frame position and are written in order as they come, so a
// recording of any length needs only one block of memory. Frames the client never got (a missed
// packet, a torn copy, a loop buffer lapped) are written as silence and counted, never hidden.
//
// The recording starts where the render stream started and holds at least the frames the input
// lasts at the capture's rate; past that it keeps whatever the driver still delivers up to the
// last sound (the converters' flush and filter tail), and drops the silence that follows. Silence
// is only counted while it waits, so memory stays flat.
#pragma once

#include "media/audio_file.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cvmedia {

// Frames of a recording, counted from its first frame.
struct FrameRange {
    uint64_t First = 0;
    uint64_t Frames = 0;
};

class Recording {
public:
    Recording(AudioFileWriter& writer, uint32_t blockAlign) : writer_(writer), blockAlign_(blockAlign) {}

    // Keep frames from `firstFrame` (the capture's position when the render stream started), at
    // least `minimumFrames` of them. Spans that arrive before it is set are dropped, unless HoldFrom
    // kept them: those are taken now, from `firstFrame` on.
    void Start(uint64_t firstFrame, uint64_t minimumFrames);
    // Keeps the spans from `firstFrame` on in memory until Start. The frame the render stream starts
    // at is known only once it has played its first ms, and a capture packet may arrive before that.
    // The caller bounds the wait, and so the memory.
    void HoldFrom(uint64_t firstFrame);
    // For an input whose length was not known at the start: the minimum once it ended.
    void SetMinimumFrames(uint64_t minimumFrames) { minimumFrames_ = minimumFrames; }
    // The audio client's capture sink.
    void Accept(uint64_t firstFrame, const uint8_t* data, size_t frames);
    // Where the span of `frames` frames from `firstFrame` on may be copied so that an Accept of
    // that memory, next, puts it in the file without copying it again: the file's gathering block,
    // when the span follows the last one with no silence waiting before it; nullptr otherwise (copy
    // anywhere). Nothing may reach the recording between the two calls.
    uint8_t* Destination(uint64_t firstFrame, size_t frames);
    // Writes the silence still owed to the minimum length; call once, after the stream stopped.
    void Finish();

    uint64_t StartFrame() const { return start_; }
    uint64_t MinimumFrames() const { return minimumFrames_; }
    uint64_t FramesWritten() const { return written_; }
    // Frames that never reached the client (a gap inside the file is written as silence).
    uint64_t FramesSilenced() const { return silenced_; }
    // Frames of the minimum length that never arrived at all (the stream stopped first).
    uint64_t FramesLeftBehind() const { return minimumFrames_ - std::min(minimumFrames_, written_); }
    bool WriteFailed() const { return writeFailed_; }
    // Where the frames that never reached the client lie, oldest first: the first MaxGapsKept gaps,
    // so that memory stays flat however many there are; GapCount() counts them all.
    static constexpr size_t MaxGapsKept = 64;
    const std::vector<FrameRange>& Gaps() const { return gaps_; }
    uint64_t GapCount() const { return gapCount_; }

private:
    void WriteSilence(uint64_t frames);
    void Write(const uint8_t* data, uint64_t frames);

    AudioFileWriter& writer_;
    uint32_t blockAlign_;
    bool started_ = false;
    uint64_t start_ = 0;
    uint64_t minimumFrames_ = 0;
    uint64_t cursor_ = 0;      // the next absolute frame expected from the client
    uint64_t written_ = 0;     // frames in the file
    uint64_t heldSilence_ = 0; // frames accepted (or missing) but not yet written: silence so far
    uint64_t heldMissing_ = 0; // of those, frames that never arrived
    uint64_t silenced_ = 0;
    bool writeFailed_ = false;
    std::vector<uint8_t> zeros_;
    std::vector<FrameRange> gaps_;
    uint64_t gapCount_ = 0;
    struct HeldSpan {
        uint64_t First = 0;
        std::vector<uint8_t> Bytes;
    };
    bool holding_ = false;
    uint64_t holdFrom_ = 0;
    std::vector<HeldSpan> held_; // until Start, in the order they came
};

} // namespace cvmedia
