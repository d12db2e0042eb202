// What the platform's audio engine does for a shared-mode client whose format is not the
// endpoint's mix format: it converts the client's audio to the mix format before the driver sees
// it. Channels are mapped (mono copied to both sides, stereo averaged to mono, channels beyond the
// front pair dropped), the rate is converted with libsoxr at its high quality setting, and samples
// are rounded to the mix format's type with saturation, counting what was clipped.
//
// The converter pulls interleaved frames of the client's format from its source and hands out whole
// frames of the mix format; memory stays at one block however long the stream is.
#pragma once

#include "audiostack/wave_format.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct soxr* soxr_t;

namespace cvhost {

class SharedModeConverter {
public:
    // Reads up to `bytes` bytes of whole frames of the client's format; 0 at the end.
    using Source = std::function<size_t(uint8_t* out, size_t bytes)>;

    // `from` is the client's format (any rate from 1 kHz, any channel count); `to` the mix format.
    SharedModeConverter(const ClientFormat& from, const ClientFormat& to, Source source);
    ~SharedModeConverter();
    SharedModeConverter(const SharedModeConverter&) = delete;
    SharedModeConverter& operator=(const SharedModeConverter&) = delete;

    // Whole frames of the mix format, up to `bytes`; 0 once the source ended and the resampler's
    // tail is out.
    size_t Read(uint8_t* out, size_t bytes);

    // The mix format frames `clientFrames` frames become (the resampler's output for the whole
    // stream, its delay included, rounded to the nearest frame).
    static uint64_t MixFrames(uint64_t clientFrames, uint32_t fromRate, uint32_t toRate);

    uint64_t ClippedSamples() const { return clipped_; }
    // "libsoxr high quality, 44100 -> 48000 Hz; 6 channels -> 2 (front pair kept)" and the like.
    std::string Description() const;

private:
    bool Refill(); // converts the next block into ready_; false at the very end
    void MapChannels(const uint8_t* in, size_t frames, float* out) const;

    ClientFormat from_;
    ClientFormat to_;
    Source source_;
    soxr_t resampler_ = nullptr;
    std::vector<uint8_t> inputBytes_;
    std::vector<float> mapped_;
    std::vector<float> resampled_;
    std::vector<uint8_t> ready_; // mix-format bytes not yet handed out
    size_t readyUsed_ = 0;
    bool sourceEnded_ = false;
    bool flushed_ = false;
    uint64_t clipped_ = 0;
};

} // namespace cvhost
