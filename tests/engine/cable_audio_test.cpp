// Audio through the whole cable, bit for bit: for every render format and every capture format,
// what four capture streams record is exactly what the render converter and the capture
// converter, run directly over the same signal, compose to, frame for frame, with the filters'
// delays and the end-of-stream tail.
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using cvtest::EngineFixture;

// 250 ms of signal are fed and 260 ms are recorded, leaving 10 ms for the filter tail and silence.
constexpr ULONG SignalMs = 250;
constexpr ULONG RecordedMs = 260; // the tail and some silence after the render end
constexpr ULONG PacketMs = 10;

// The first frame (of BlockAlign bytes) where the two differ, or -1.
long FirstDifferentFrame(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                         ULONG blockAlign) {
    // Frames are counted over the longer buffer, so a frame missing from the shorter one is
    // reported as different. Trailing bytes short of a whole frame are not compared.
    size_t frames = std::max(actual.size(), expected.size()) / blockAlign;
    for (size_t frame = 0; frame < frames; ++frame) {
        size_t at = frame * blockAlign;
        if (at + blockAlign > actual.size() || at + blockAlign > expected.size() ||
            !std::equal(actual.begin() + (long)at, actual.begin() + (long)(at + blockAlign),
                        expected.begin() + (long)at)) {
            return (long)frame;
        }
    }
    return -1;
}

std::vector<uint8_t> Silence(const StreamFormat& format, ULONG ms) {
    // Example: 48000 Hz with a 4-byte block align over 10 ms gives 48 × 10 × 4 = 1920 zero bytes.
    return std::vector<uint8_t>((size_t)format.SampleRate / 1000 * ms * cvtest::BlockAlignOf(format), 0);
}

class CableAudio : public ::testing::TestWithParam<StreamFormat> {};

TEST_P(CableAudio, EveryCaptureFormatReceivesTheComposedConversion) {
    const StreamFormat render = GetParam();
    // Adding the rate and sample type gives each render format its own signal seed.
    const auto signal = cvtest::TestSignal(render, (size_t)render.SampleRate / 1000 * SignalMs,
                                           render.SampleRate + render.SampleType);
    // The cable runs at 48 frames per ms. The reference render, including its tail, must fit in 48
    // × 260 = 12480 frames, and it is padded with silent frames up to that length.
    std::vector<CableFrame> cable = cvtest::ReferenceRender(render, signal, true);
    ASSERT_LE(cable.size(), (size_t)48 * RecordedMs);
    cable.resize((size_t)48 * RecordedMs, CableFrame{0, 0});

    const auto captureFormats = cvtest::AllFormats();
    // Capture formats are tested four per cable, in slots 1 to 4. Indexing with group + k needs
    // the format count to be a multiple of four.
    for (size_t group = 0; group < captureFormats.size(); group += 4) {
        EngineFixture cableUnderTest;
        auto* renderStream = cableUnderTest.AddStream(0, render, 2, PacketMs);
        PCV_ADAPTIVE_STREAM captures[4];
        for (ULONG k = 0; k < 4; ++k) {
            captures[k] = cableUnderTest.AddStream(1 + k, captureFormats[group + k], 2, PacketMs);
            cableUnderTest.RecordCapture(captures[k]);
        }
        cableUnderTest.FeedRender(renderStream, signal);
        cableUnderTest.Run(renderStream);
        for (auto* capture : captures) {
            cableUnderTest.Run(capture);
        }
        cableUnderTest.AdvanceMs(RecordedMs);

        // Every render frame must be read, with none missing.
        EXPECT_EQ(renderStream->Statistics.RenderFramesRead, signal.size() / renderStream->BlockAlign);
        EXPECT_EQ(renderStream->Statistics.RenderFramesMissing, 0u);
        for (auto* capture : captures) {
            const StreamFormat& format = capture->Format;
            // The expected audio is the reference capture conversion of the padded cable frames,
            // so it includes the filter delays.
            auto expected = cvtest::ReferenceCapture(format, cable);
            auto actual = cableUnderTest.CapturedAudio(capture);
            ASSERT_EQ(actual.size(), expected.size()) << cvtest::FormatName(format);
            long frame = FirstDifferentFrame(actual, expected, capture->BlockAlign);
            EXPECT_EQ(frame, -1) << cvtest::FormatName(render) << " -> " << cvtest::FormatName(format)
                                 << ": first different frame";
            EXPECT_EQ(capture->Statistics.CaptureUnderrunFrames, 0u);
            EXPECT_EQ(capture->Statistics.FifoOverflowFrames, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllRenderFormats, CableAudio, ::testing::ValuesIn(cvtest::AllFormats()),
                         [](const auto& info) { return cvtest::FormatName(info.param); });

class SameFormatAt48k : public ::testing::TestWithParam<StreamFormat> {};

// No filter on either side: the capture stream records the render signal byte for byte, in the
// same ms, and silence once it ends.
TEST_P(SameFormatAt48k, CaptureIsTheRenderSignalWithNoDelay) {
    const StreamFormat format = GetParam();
    const auto signal = cvtest::TestSignal(format, 48 * SignalMs, 99);
    EngineFixture cable;
    auto* render = cable.AddStream(0, format, 2, PacketMs);
    auto* capture = cable.AddStream(1, format, 2, PacketMs);
    cable.RecordCapture(capture);
    cable.FeedRender(render, signal);
    cable.Run(render);
    cable.Run(capture);
    cable.AdvanceMs(RecordedMs);

    // The expected audio is the signal unchanged, followed by silence for the last 10 ms.
    auto expected = signal;
    auto tail = Silence(format, RecordedMs - SignalMs);
    expected.insert(expected.end(), tail.begin(), tail.end());
    auto actual = cable.CapturedAudio(capture);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(FirstDifferentFrame(actual, expected, capture->BlockAlign), -1);
}

// Only formats at 48000 Hz are kept, since at that rate neither side filters.
std::vector<StreamFormat> Formats48k() {
    std::vector<StreamFormat> formats;
    for (const StreamFormat& format : cvtest::AllFormats()) {
        if (format.SampleRate == 48000) {
            formats.push_back(format);
        }
    }
    return formats;
}

INSTANTIATE_TEST_SUITE_P(Formats, SameFormatAt48k, ::testing::ValuesIn(Formats48k()),
                         [](const auto& info) { return cvtest::FormatName(info.param); });

// Four capture streams of one format record the same audio as each other and as the reference.
TEST(CableAudioFanOut, FourCaptureStreamsReceiveTheSameAudio) {
    const StreamFormat render{24000, 2, SampleTypeFloat32};
    const StreamFormat capture{16000, 2, SampleTypePcm24};
    // 24 frames per ms × 250 ms of 24000 Hz signal.
    const auto signal = cvtest::TestSignal(render, 24 * SignalMs, 5);
    std::vector<CableFrame> frames = cvtest::ReferenceRender(render, signal, true);
    frames.resize((size_t)48 * RecordedMs, CableFrame{0, 0});
    const auto expected = cvtest::ReferenceCapture(capture, frames);

    EngineFixture cable;
    auto* renderStream = cable.AddStream(0, render, 2, PacketMs);
    PCV_ADAPTIVE_STREAM captures[4];
    for (ULONG k = 0; k < 4; ++k) {
        captures[k] = cable.AddStream(1 + k, capture, 2, PacketMs);
        cable.RecordCapture(captures[k]);
    }
    cable.FeedRender(renderStream, signal);
    cable.Run(renderStream);
    for (auto* stream : captures) {
        cable.Run(stream);
    }
    cable.AdvanceMs(RecordedMs);
    for (auto* stream : captures) {
        EXPECT_EQ(FirstDifferentFrame(cable.CapturedAudio(stream), expected, stream->BlockAlign), -1)
            << "slot " << stream->Slot;
        // At 16 frames per ms, 260 ms gives 4160 frames. Each one must be counted exactly once, as
        // either silent or non-silent.
        EXPECT_EQ(stream->Statistics.CaptureNonSilentFrames + stream->Statistics.CaptureSilentFrames,
                  16u * RecordedMs);
    }
}

} // namespace
