/*
 * Writes capture spans to the file in absolute frame order, and cursor_ only moves forward. Zero
 * frames and gaps build up in heldSilence_ and are written only once a sounding frame follows, or
 * when Finish needs them for the minimum length. Before Start, spans are dropped, or, after
 * HoldFrom, copied into held_ and replayed by Start.
 */
#include "media/recording.h"

#include <algorithm>

namespace cvmedia {

namespace {

constexpr uint64_t SilenceBlockFrames = 4096;

bool Silent(const uint8_t* frame, uint32_t blockAlign) {
    for (uint32_t i = 0; i < blockAlign; ++i) {
        if (frame[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

void Recording::Start(uint64_t firstFrame, uint64_t minimumFrames) {
    started_ = true;
    start_ = firstFrame;
    minimumFrames_ = minimumFrames;
    cursor_ = firstFrame;
    holding_ = false;
    std::vector<HeldSpan> held;
    // Swapping empties held_ before the replay; the replayed spans take Accept's started path,
    // which trims frames before firstFrame.
    held.swap(held_);
    for (const HeldSpan& span : held) {
        Accept(span.First, span.Bytes.data(), span.Bytes.size() / blockAlign_);
    }
}

void Recording::HoldFrom(uint64_t firstFrame) {
    holding_ = !started_;
    holdFrom_ = firstFrame;
}

void Recording::WriteSilence(uint64_t frames) {
    // One zeroed block is reused: for example, 10000 frames are written as 4096, 4096 and 1808.
    zeros_.resize(static_cast<size_t>(SilenceBlockFrames) * blockAlign_, 0);
    while (frames > 0 && !writeFailed_) {
        const uint64_t chunk = std::min(frames, SilenceBlockFrames);
        Write(zeros_.data(), chunk);
        frames -= chunk;
    }
}

void Recording::Write(const uint8_t* data, uint64_t frames) {
    if (!writeFailed_ && !writer_.Write(data, frames)) {
        writeFailed_ = true;
    }
    written_ += frames;
}

uint8_t* Recording::Destination(uint64_t firstFrame, size_t frames) {
    // Accept writes such a span from its first frame on, with nothing written before it.
    if (!started_ || writeFailed_ || firstFrame != cursor_ || heldSilence_ != 0) {
        return nullptr;
    }
    return writer_.WriteDestination(frames);
}

void Recording::Accept(uint64_t firstFrame, const uint8_t* data, size_t frames) {
    if (!started_ && holding_ && firstFrame + frames > holdFrom_) {
        // For example, a span of 50 frames at 100 with holdFrom_ 120 keeps frames 120 to 149.
        const uint64_t skip = holdFrom_ > firstFrame ? holdFrom_ - firstFrame : 0;
        held_.push_back({firstFrame + skip,
                         std::vector<uint8_t>(data + skip * blockAlign_, data + frames * blockAlign_)});
        return;
    }
    if (!started_ || writeFailed_) {
        return;
    }
    // Frames already passed are cut off: a span covering 90 to 109 with cursor_ at 100 keeps only
    // 100 to 109.
    const uint64_t begin = std::max<uint64_t>(firstFrame, cursor_);
    const uint64_t end = firstFrame + frames;
    if (begin >= end) {
        return;
    }
    if (begin > cursor_) {
        heldSilence_ += begin - cursor_;
        heldMissing_ += begin - cursor_;
        gapCount_ += 1;
        if (gaps_.size() < MaxGapsKept) {
            // Gap positions are relative to start_, matching frame positions in the file.
            gaps_.push_back(FrameRange{cursor_ - start_, begin - cursor_});
        }
    }
    const uint8_t* from = data + (begin - firstFrame) * blockAlign_;
    uint64_t count = end - begin;
    // Trailing silence waits: it is written only once sound follows (or the minimum needs it).
    uint64_t sounding = count;
    // Scans backward from the last frame to find where the trailing zeros begin.
    while (sounding > 0 && Silent(from + (sounding - 1) * blockAlign_, blockAlign_)) {
        --sounding;
    }
    if (sounding > 0) {
        silenced_ += heldMissing_;
        WriteSilence(heldSilence_);
        heldSilence_ = 0;
        heldMissing_ = 0;
        Write(from, sounding);
    }
    heldSilence_ += count - sounding;
    cursor_ = end;
}

void Recording::Finish() {
    // For example, with a minimum of 48000, 47000 written and 2000 held, 1000 frames of silence
    // are written and the rest are dropped.
    const uint64_t owed = std::min(heldSilence_, minimumFrames_ - std::min(minimumFrames_, written_));
    // Frames that never arrived count as lost whether or not the file needs them.
    silenced_ += heldMissing_;
    WriteSilence(owed);
    heldSilence_ = 0;
    heldMissing_ = 0;
}

} // namespace cvmedia
