/*
 * Builds the reference that a capture recording is checked against. It makes a seeded test signal
 * and computes the bytes a capture client should receive by running the literal converters one
 * frame at a time. It then compares a recording with that reference, demanding silence before the
 * render audio and byte-exact frames after it.
 */
#include "reference.h"

// The converters written the plain way, one tap at a time: an independent form of the driver's.
#include "dsp/rate_converters.h"
#include "literal_converters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

namespace cabletest {

namespace {

StreamFormat ToStreamFormat(const cvhost::ClientFormat& format) {
    return {format.SampleRate, format.Channels, static_cast<ULONG>(format.Kind)};
}

} // namespace

std::vector<uint8_t> TestSignal(const cvhost::ClientFormat& format, size_t frames, uint32_t seed) {
    // A fixed seed makes the signal identical on each run; the noise stays within ±0.9 of full
    // scale.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.9, 0.9);
    std::vector<double> samples(frames * format.Channels);
    for (double& sample : samples) {
        sample = noise(random);
    }
    // Extremes the codecs must saturate or carry exactly.
    if (samples.size() > 8) {
        samples[3] = -1.0;
        samples[5] = format.Kind == cvhost::SampleKind::Float32 ? 1.5 : 0.999;
    }
    return cvhost::EncodeFrames(samples, format);
}

std::vector<uint8_t> ExpectedCapture(const std::vector<uint8_t>& signal, const cvhost::ClientFormat& render,
                                     const cvhost::ClientFormat& capture, size_t captureFrames,
                                     size_t skipCableFrames, RenderEnd end) {
    const StreamFormat renderFormat = ToStreamFormat(render);
    const StreamFormat captureFormat = ToStreamFormat(capture);
    auto renderConverter = std::make_unique<RenderConverter>();
    auto captureConverter = std::make_unique<CaptureConverter>();
    InitRenderConverter(renderConverter.get(), &renderFormat);
    InitCaptureConverter(captureConverter.get(), &captureFormat);

    std::vector<uint8_t> expected;
    expected.reserve(captureFrames * capture.BlockAlign());
    // One render frame of zero bytes, fed once the signal ends, so the converters keep running on
    // silence.
    const std::vector<uint8_t> silence(render.BlockAlign(), 0);
    size_t renderFrame = 0;
    size_t skipped = 0;
    // Cable frames per render frame when the converter is bypassed: 48000 / 16000 = 3, which fills
    // the three slots of cableFrames.
    const ULONG factor = 48000 / render.SampleRate;
    while (expected.size() < captureFrames * capture.BlockAlign()) {
        const bool inSignal = renderFrame * render.BlockAlign() < signal.size();
        const uint8_t* input = inSignal ? signal.data() + renderFrame * render.BlockAlign() : silence.data();
        ++renderFrame;
        CableFrame cableFrames[3] = {};
        // With RenderEnd::Stopped, each render frame past the signal stands for factor zeroed
        // cable frames without stepping the render converter, so its tail never reaches the
        // capture side.
        const ULONG produced = !inSignal && end == RenderEnd::Stopped
                                   ? factor
                                   : LiteralRenderConverterStep(renderConverter.get(), input, cableFrames);
        for (ULONG i = 0; i < produced; ++i) {
            // The first skipCableFrames cable frames are dropped before the capture converter sees
            // them.
            if (skipped < skipCableFrames) {
                ++skipped;
                continue;
            }
            uint8_t output[8];
            // Only steps that report an output frame append one capture frame.
            if (LiteralCaptureConverterStep(captureConverter.get(), cableFrames[i], output)) {
                expected.insert(expected.end(), output, output + capture.BlockAlign());
            }
        }
    }
    // The last render frame can overshoot the target, so expected is cut to exactly captureFrames.
    expected.resize(captureFrames * capture.BlockAlign());
    return expected;
}

::testing::AssertionResult RecordedAs(const std::vector<uint8_t>& recorded,
                                      const std::vector<uint8_t>& expected, size_t offsetFrames,
                                      uint32_t blockAlign, size_t minimumFrames, RecordingEnd end) {
    const size_t recordedFrames = recorded.size() / blockAlign;
    const size_t expectedFrames = expected.size() / blockAlign;
    const auto silent = [&](const std::vector<uint8_t>& audio, size_t frame) {
        return std::all_of(audio.begin() + static_cast<std::ptrdiff_t>(frame * blockAlign),
                           audio.begin() + static_cast<std::ptrdiff_t>((frame + 1) * blockAlign),
                           [](uint8_t b) { return b == 0; });
    };
    // Every frame before offsetFrames, as far as the recording reaches, must be all zero bytes.
    for (size_t frame = 0; frame < std::min(offsetFrames, recordedFrames); ++frame) {
        if (!silent(recorded, frame)) {
            return ::testing::AssertionFailure() << "sound at frame " << frame << ", before the render audio";
        }
    }
    // compared is 0 when the recording ends at or before the offset.
    const size_t compared = recordedFrames > offsetFrames ? recordedFrames - offsetFrames : 0;
    // The reference must cover every recorded frame; a longer recording fails rather than going
    // unchecked.
    if (compared > expectedFrames) {
        return ::testing::AssertionFailure()
               << "the reference holds " << expectedFrames << " frames, the recording " << compared;
    }
    // The minimum is capped by the reference's length, so a short reference never demands more
    // frames than it holds.
    if (compared < std::min(minimumFrames, expectedFrames)) {
        return ::testing::AssertionFailure() << "only " << compared << " frames recorded after frame "
                                             << offsetFrames << ", want " << minimumFrames;
    }
    size_t mismatches = 0;
    size_t first = 0;
    for (size_t frame = 0; frame < compared; ++frame) {
        if (std::memcmp(recorded.data() + (offsetFrames + frame) * blockAlign,
                        expected.data() + frame * blockAlign, blockAlign) != 0) {
            first = mismatches == 0 ? frame : first;
            ++mismatches;
        }
    }
    if (mismatches != 0) {
        return ::testing::AssertionFailure()
               << mismatches << " of " << compared << " frames differ, the first at expected frame " << first;
    }
    // Checks the reference only past compared. With compared 100 and sound only at frame 120,
    // lastSound becomes 121 and the check fails; if the reference is silent from frame 100 on,
    // lastSound stays 100 and the check passes.
    if (end == RecordingEnd::WholeTail) {
        size_t lastSound = compared;
        for (size_t frame = compared; frame < expectedFrames; ++frame) {
            lastSound = silent(expected, frame) ? lastSound : frame + 1;
        }
        if (lastSound > compared) {
            return ::testing::AssertionFailure() << "the recording ends after " << compared
                                                 << " frames, the reference sounds until frame " << lastSound;
        }
    }
    return ::testing::AssertionSuccess() << compared << " frames match";
}

} // namespace cabletest
