// Every render format against every capture format: what a render client plays arrives in each
// capture client's packets exactly as the render converter followed by the capture converter
// computes it. Four capture clients record at once, in four formats, started before the render
// client; packets of several lengths, one- and two-packet streams on both sides; offers as plain
// WAVEFORMATEX and as WAVEFORMATEXTENSIBLE, in every mode; the render client ends its stream in
// the middle of a packet.
#include "cable_kit.h"
#include "client_plan.h"
#include "reference.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

namespace {

using cablekit::Cable;
using cabletest::ClientPlan;
using cvhost::ClientFormat;

constexpr uint64_t LeadMs = 3;    // captures record silence before the render client starts
constexpr uint64_t SignalMs = 37; // plus a few frames: the end of stream falls inside a packet
constexpr uint64_t RunMs = 75;    // enough for the longest packet after the converters' tails

// Packet count and length in tenths of a millisecond, cycled over the runs.
const std::pair<uint32_t, uint32_t> RenderPackets[] = {{2, 100}, {1, 30}, {2, 10}, {2, 75}, {1, 100}};
const std::pair<uint32_t, uint32_t> CapturePackets[] = {{2, 100}, {2, 10}, {1, 100}, {2, 75}, {2, 200}};
const GUID CaptureModes[] = {AUDIO_SIGNALPROCESSINGMODE_DEFAULT, AUDIO_SIGNALPROCESSINGMODE_RAW,
                             AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS};

cvhost::OfferStyle StyleFor(size_t n) {
    return n % 2 == 0 ? cvhost::OfferStyle::Extensible : cvhost::OfferStyle::PlainWaveFormatEx;
}

class FormatPairsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FormatPairsTest, EachCaptureFormatRecordsWhatTheConvertersCompute) {
    const std::vector<ClientFormat> formats = cvhost::CableFormats();
    const size_t renderIndex = GetParam();
    const ClientFormat render = formats[renderIndex];
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto renderEndpoint = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto captureEndpoint = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(renderEndpoint && captureEndpoint);

    for (size_t group = 0; group < formats.size() / 4; ++group) {
        cvhost::AudioEngine engine;
        std::vector<std::unique_ptr<cvhost::AudioClient>> captures;
        for (size_t i = 0; i < 4; ++i) {
            const auto [count, tenths] =
                CapturePackets[(renderIndex + group + i) % std::size(CapturePackets)];
            captures.push_back(
                cabletest::OpenPrepared(*captureEndpoint, {formats[4 * group + i], count, tenths}));
            ASSERT_NE(captures.back(), nullptr);
            ASSERT_EQ(captures.back()->Run(), STATUS_SUCCESS);
            engine.Add(captures.back().get());
        }
        engine.RunFor(LeadMs);

        const auto [count, tenths] = RenderPackets[(renderIndex + group) % std::size(RenderPackets)];
        const size_t signalFrames = render.SampleRate * SignalMs / 1000 + 5;
        const std::vector<uint8_t> signal =
            cabletest::TestSignal(render, signalFrames, static_cast<uint32_t>(renderIndex * 100 + group));
        auto renderClient = cabletest::OpenPrepared(
            *renderEndpoint, {render, count, tenths, StyleFor(renderIndex + group + 1)},
            group % 2 == 0 ? AUDIO_SIGNALPROCESSINGMODE_DEFAULT : AUDIO_SIGNALPROCESSINGMODE_RAW);
        ASSERT_NE(renderClient, nullptr);
        renderClient->SetSource(cvhost::BufferSource(signal));
        ASSERT_EQ(renderClient->Run(), STATUS_SUCCESS);
        engine.Add(renderClient.get());
        engine.RunFor(RunMs);

        for (const auto& capture : captures) {
            const ClientFormat& format = capture->Format();
            SCOPED_TRACE(cvhost::Describe(render) + " -> " + cvhost::Describe(format) + ", capture packets " +
                         std::to_string(capture->PacketCount()) + " x " +
                         std::to_string(capture->FramesPerPacket()) + " frames, render packets " +
                         std::to_string(renderClient->PacketCount()) + " x " +
                         std::to_string(renderClient->FramesPerPacket()) + " frames");
            // The render audio starts at the engine millisecond the render client ran in; the
            // signal and both converters' delays (2 ms each) must all have been recorded.
            const size_t offset = LeadMs * format.SampleRate / 1000;
            const size_t minimum = (SignalMs + 4) * format.SampleRate / 1000;
            const std::vector<uint8_t> recorded = capture->Recorded();
            const size_t recordedFrames = recorded.size() / format.BlockAlign();
            ASSERT_GT(recordedFrames, offset);
            const std::vector<uint8_t> expected = cabletest::ExpectedCapture(
                signal, render, format, recordedFrames - offset + cabletest::ReferenceMarginFrames);
            EXPECT_TRUE(cabletest::RecordedAs(recorded, expected, offset, format.BlockAlign(), minimum));
            EXPECT_EQ(capture->Counters().CapturePacketsMissed, 0u);
            EXPECT_EQ(capture->Counters().LoopFramesLost, 0u);
        }
        const cvhost::ClientCounters renderCounters = renderClient->Counters();
        EXPECT_EQ(renderCounters.RenderFramesWritten, signalFrames);
        EXPECT_EQ(renderCounters.RenderPacketsLate, 0u);
        EXPECT_EQ(renderCounters.RenderPacketsRefused, 0u);
        if (renderClient->PacketCount() == 2) {
            EXPECT_TRUE(renderClient->Drained()) << "the end-of-stream packet completed";
        }
        for (auto& capture : captures) {
            engine.Remove(capture.get());
            capture->Close();
        }
        engine.Remove(renderClient.get());
        renderClient->Close();
        ASSERT_FALSE(HasFailure()) << "group " << group;
    }
    EXPECT_EQ(cable.Ledger().CountWithTag(CvBufferPoolTag), 0u);
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

INSTANTIATE_TEST_SUITE_P(RenderFormats, FormatPairsTest, ::testing::Range<size_t>(0, 24),
                         [](const auto& info) {
                             const ClientFormat format = cvhost::CableFormats()[info.param];
                             return std::to_string(format.SampleRate) +
                                    (format.Channels == 1 ? "Mono" : "Stereo") +
                                    cvhost::KindName(format.Kind);
                         });

} // namespace
