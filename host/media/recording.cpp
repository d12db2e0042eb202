#include "media/recording.h"

#include <algorithm>

namespace cvmedia {

void Recording::SetWindow(uint64_t firstFrame, uint64_t frames) {
    windowStart_ = firstFrame;
    windowFrames_ = frames;
    windowSet_ = true;
    cursor_ = firstFrame;
}

void Recording::Accept(uint64_t firstFrame, const uint8_t* data, size_t frames) {
    if (!windowSet_ || writeFailed_) {
        return;
    }
    const uint64_t windowEnd = windowStart_ + windowFrames_;
    uint64_t begin = std::max(firstFrame, cursor_);
    const uint64_t end = std::min<uint64_t>(firstFrame + frames, windowEnd);
    if (begin >= end) {
        return;
    }
    if (begin > cursor_) {
        // Frames between what was written and this span never reached the client.
        const uint64_t gap = begin - cursor_;
        silence_.assign(static_cast<size_t>(std::min<uint64_t>(gap, 4096)) * blockAlign_, 0);
        for (uint64_t left = gap; left > 0;) {
            const uint64_t chunk = std::min<uint64_t>(left, 4096);
            writeFailed_ = writeFailed_ || !writer_.Write(silence_.data(), chunk);
            left -= chunk;
        }
        silenced_ += gap;
        cursor_ = begin;
    }
    const uint8_t* from = data + (begin - firstFrame) * blockAlign_;
    writeFailed_ = writeFailed_ || !writer_.Write(from, end - begin);
    cursor_ = end;
}

} // namespace cvmedia
