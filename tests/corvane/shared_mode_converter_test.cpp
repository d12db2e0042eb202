// The length the route expects of a converted input is the length the audio engine's resampler
// really produces: a prediction that is one frame short makes a clean route fail as incomplete.
#include "audiostack/shared_mode_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct LengthCase {
    uint32_t FromRate;
    uint32_t ToRate;
    uint64_t Frames;
};

uint64_t FramesTheConverterProduces(const LengthCase& c) {
    const cvhost::ClientFormat from{c.FromRate, 1, cvhost::SampleKind::Pcm16};
    const cvhost::ClientFormat to{c.ToRate, 1, cvhost::SampleKind::Pcm16};
    uint64_t remaining = c.Frames;
    cvhost::SharedModeConverter converter(from, to, [&](uint8_t* out, size_t bytes) {
        const size_t frames = std::min<uint64_t>(remaining, bytes / 2);
        std::memset(out, 0x11, frames * 2);
        remaining -= frames;
        return frames * 2;
    });
    std::vector<uint8_t> block(4096);
    uint64_t produced = 0;
    while (const size_t got = converter.Read(block.data(), block.size())) {
        produced += got / 2;
    }
    return produced;
}

TEST(SharedModeConverter, PredictedLengthIsWhatTheResamplerProduces) {
    // Lengths whose exact mix length has a fraction below, at and above one half.
    const LengthCase cases[] = {
        {32000, 24000, 3200},  {32000, 24000, 3201}, {32000, 24000, 3202},  {32000, 24000, 3203},
        {44100, 48000, 44101}, {44100, 48000, 4410}, {22050, 16000, 22051}, {11025, 16000, 1103},
        {96000, 48000, 9601},  {8000, 24000, 801},
    };
    for (const LengthCase& c : cases) {
        EXPECT_EQ(cvhost::SharedModeConverter::MixFrames(c.Frames, c.FromRate, c.ToRate),
                  FramesTheConverterProduces(c))
            << c.FromRate << " -> " << c.ToRate << ", " << c.Frames << " frames";
    }
}

} // namespace
