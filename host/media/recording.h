// A capture stream's recording on its way to a file: the spans the client copies out of the
// driver's packets arrive by absolute frame position and are written in order as they come, so a
// recording of any length needs only one block of memory. Frames the client never got (a missed
// packet, a loop buffer lapped) are written as silence and counted, never hidden.
#pragma once

#include "media/audio_file.h"

#include <cstdint>
#include <vector>

namespace cvmedia {

class Recording {
public:
    Recording(AudioFileWriter& writer, uint32_t blockAlign) : writer_(writer), blockAlign_(blockAlign) {}

    // The frames to keep: from `firstFrame` (the capture's position when the render stream
    // started) for `frames` frames. Spans outside the window are dropped.
    void SetWindow(uint64_t firstFrame, uint64_t frames);
    // The audio client's capture sink.
    void Accept(uint64_t firstFrame, const uint8_t* data, size_t frames);

    uint64_t WindowStart() const { return windowStart_; }
    uint64_t WindowFrames() const { return windowFrames_; }
    uint64_t FramesWritten() const { return cursor_ - windowStart_; }
    uint64_t FramesSilenced() const { return silenced_; } // gaps written as silence
    bool WriteFailed() const { return writeFailed_; }
    bool Complete() const { return FramesWritten() == windowFrames_; }

private:
    AudioFileWriter& writer_;
    uint32_t blockAlign_;
    uint64_t windowStart_ = 0;
    uint64_t windowFrames_ = 0;
    bool windowSet_ = false;
    uint64_t cursor_ = 0; // the next absolute frame to write
    uint64_t silenced_ = 0;
    bool writeFailed_ = false;
    std::vector<uint8_t> silence_;
};

} // namespace cvmedia
