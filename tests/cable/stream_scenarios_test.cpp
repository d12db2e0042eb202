// Streams coming and going while the cable runs: the render client paused in the middle of a packet
// and run again, a capture client joining a render stream already playing, and a capture client
// that stops fetching its packets. Each capture client's recording is checked frame for frame.
#include "cable_kit.h"
#include "client_plan.h"
#include "reference.h"
#include "summaries.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

namespace {

using cablekit::Cable;
using cabletest::ClientPlan;
using cabletest::RenderEnd;
using cvhost::AudioClient;
using cvhost::ClientFormat;
using cvhost::SampleKind;

// Drives the cable's render and capture endpoints through a pause, a late join and a stalled
// fetcher, in virtual engine milliseconds. The fixture starts the cable, and Open keeps each
// client in clients and hands the non-null ones to the engine. A test runs clients and engine on a
// timeline, cuts each capture's recording into windows with Frames and FramesIn, and checks each
// window with RecordedAs against ExpectedCapture. Only after CloseAll are the trace events taken,
// to check render slot 0, capture slots 1 to 4 and the verifier's reports.
std::vector<uint8_t> Frames(const std::vector<uint8_t>& bytes, size_t first, size_t end,
                            uint32_t blockAlign) {
    // Whole frames only: end is clamped to the frames the bytes hold and first to end, so a window
    // past the recording comes back empty; with 10 frames held, first 35 and end SIZE_MAX give end
    // 10, first 10 and no bytes.
    end = std::min(end, bytes.size() / blockAlign);
    first = std::min(first, end);
    return {bytes.begin() + static_cast<ptrdiff_t>(first * blockAlign),
            bytes.begin() + static_cast<ptrdiff_t>(end * blockAlign)};
}

// Truncates to whole frames: 35 ms gives 1680 frames at 48000 Hz and 560 at 16000 Hz; 5 ms at
// 24000 Hz gives 120.
size_t FramesIn(uint64_t ms, const ClientFormat& format) {
    return ms * format.SampleRate / 1000;
}

class StreamScenarios : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
        renderEndpoint = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
        captureEndpoint = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
        ASSERT_TRUE(renderEndpoint && captureEndpoint);
    }

    // A failed open still leaves a null entry in clients and is not handed to the engine; callers
    // assert on the returned pointer, which clients keeps owning.
    AudioClient* Open(const cvhost::Endpoint& endpoint, const ClientPlan& plan) {
        clients.push_back(cabletest::OpenPrepared(endpoint, plan));
        if (clients.back() != nullptr) {
            engine.Add(clients.back().get());
        }
        return clients.back().get();
    }

    // Each client leaves the engine before its stream is closed, in opening order; the clients
    // stay owned until the fixture is destroyed.
    void CloseAll() {
        for (auto& client : clients) {
            engine.Remove(client.get());
            client->Close();
        }
    }

    Cable cable;
    std::optional<cvhost::Endpoint> renderEndpoint;
    std::optional<cvhost::Endpoint> captureEndpoint;
    cvhost::AudioEngine engine;
    // Owns every client Open created, null ones included; the raw pointers the tests hold point
    // into it.
    std::vector<std::unique_ptr<AudioClient>> clients;
};

// Timeline in engine milliseconds: captures from 0, render runs at 5, pauses at 25 (in the middle
// of a packet), runs again at 35; a fourth capture joins at 50; the render stream ends at about 95.
TEST_F(StreamScenarios, RenderRestartedMidWayAndACaptureJoiningLate) {
    // 16 frames per engine millisecond, so 20 ms of play is 320 frames.
    const ClientFormat renderFormat{16000, 2, SampleKind::Pcm16};
    const std::vector<ClientPlan> capturePlans = {{{48000, 2, SampleKind::Float32}, 2, 100},
                                                  {{16000, 1, SampleKind::Pcm24}, 1, 100},
                                                  {{24000, 2, SampleKind::Pcm32}, 2, 10}};
    std::vector<AudioClient*> captures;
    for (const ClientPlan& plan : capturePlans) {
        captures.push_back(Open(*captureEndpoint, plan));
        ASSERT_NE(captures.back(), nullptr);
        ASSERT_EQ(captures.back()->Run(), STATUS_SUCCESS);
    }
    // Opened and registered with the engine now, but run only at 50 ms, so its recording starts
    // there.
    AudioClient* late = Open(*captureEndpoint, {{48000, 1, SampleKind::Pcm16}, 2, 100});
    AudioClient* render = Open(*renderEndpoint, {renderFormat, 2, 75});
    ASSERT_TRUE(late != nullptr && render != nullptr);
    // 1283 frames, about 80.2 ms of audio.
    const std::vector<uint8_t> signal =
        cabletest::TestSignal(renderFormat, FramesIn(80, renderFormat) + 3, 7);
    render->SetSource(cvhost::BufferSource(signal));

    engine.RunFor(5);
    ASSERT_EQ(render->Run(), STATUS_SUCCESS);
    engine.RunFor(20);
    ASSERT_EQ(render->Pause(), STATUS_SUCCESS);
    // At 25 ms the render stream has played 20 ms, 320 frames.
    const size_t played = static_cast<size_t>(render->Position()->first);
    ASSERT_EQ(played, FramesIn(20, renderFormat));
    ASSERT_NE(played % render->FramesPerPacket(), 0u) << "the pause falls inside a packet";
    engine.RunFor(10);
    ASSERT_EQ(render->Run(), STATUS_SUCCESS);
    engine.RunFor(15);
    ASSERT_EQ(late->Run(), STATUS_SUCCESS);
    // From 50 to 130 ms: the 963 frames left last about 60.2 ms after the restart at 35, so the
    // stream drains near 95 ms.
    engine.RunFor(80);
    EXPECT_TRUE(render->Drained());

    const uint32_t blockAlign = renderFormat.BlockAlign();
    const std::vector<uint8_t> firstPart(signal.begin(),
                                         signal.begin() + static_cast<ptrdiff_t>(played * blockAlign));
    const std::vector<uint8_t> secondPart(signal.begin() + static_cast<ptrdiff_t>(played * blockAlign),
                                          signal.end());
    // 963 * 1000 / 16000 truncates to 60 ms.
    const uint64_t secondMs = secondPart.size() / blockAlign * 1000 / renderFormat.SampleRate;
    for (AudioClient* capture : captures) {
        const ClientFormat& format = capture->Format();
        SCOPED_TRACE(cvhost::Describe(format));
        const std::vector<uint8_t> recorded = capture->Recorded();
        // Until the render client ran again: silence, the first part, and silence after the pause
        // (the paused render converter's tail is dropped).
        const size_t restart = FramesIn(35, format);
        // At 48000 Hz restart is 1680 and start 240: 240 frames of silence are expected, then all
        // 1440 frames up to the restart are owed.
        const size_t start = FramesIn(5, format);
        EXPECT_TRUE(cabletest::RecordedAs(
            Frames(recorded, 0, restart, format.BlockAlign()),
            cabletest::ExpectedCapture(firstPart, renderFormat, format,
                                       restart - start + cabletest::ReferenceMarginFrames, 0,
                                       RenderEnd::Stopped),
            start, format.BlockAlign(), restart - start));
        // From the restart: the rest of the signal through converters that started again.
        const std::vector<uint8_t> after = Frames(recorded, restart, SIZE_MAX, format.BlockAlign());
        // Owed: the 60 ms of the second part plus 4 ms, 3072 frames at 48000 Hz; the margin lets
        // RecordedAs see where the reference falls silent.
        EXPECT_TRUE(cabletest::RecordedAs(
            after,
            cabletest::ExpectedCapture(secondPart, renderFormat, format,
                                       after.size() / format.BlockAlign() + cabletest::ReferenceMarginFrames),
            0, format.BlockAlign(), FramesIn(secondMs + 4, format)));
    }
    // The late capture hears the render stream from its own first millisecond, 15 ms into the
    // second part.
    const std::vector<uint8_t> lateRecorded = late->Recorded();
    const ClientFormat& lateFormat = late->Format();
    // The late client started at 50 ms, 15 ms after the restart, so 720 CableFrames at 48 per
    // millisecond are skipped; it owes 49 ms, 2352 frames at 48000 Hz mono.
    EXPECT_TRUE(cabletest::RecordedAs(
        lateRecorded,
        cabletest::ExpectedCapture(
            secondPart, renderFormat, lateFormat,
            lateRecorded.size() / lateFormat.BlockAlign() + cabletest::ReferenceMarginFrames, 15 * 48),
        0, lateFormat.BlockAlign(), FramesIn(secondMs - 15 + 4, lateFormat)));

    CloseAll();
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    // Slot 0 is read as the render stream's summary, slots 1 to 4 below as the four captures'.
    const auto renderSummary = cabletest::LatestSlotSummary(events, 0);
    ASSERT_TRUE(renderSummary);
    EXPECT_EQ(renderSummary->at("RunCount"), 2u);
    EXPECT_EQ(renderSummary->at("StopsWhileRunning"), 2u);
    EXPECT_EQ(renderSummary->at("LostTailFrames"), 192u) << "the pause dropped the interpolator's tail";
    // All 1283 frames of the signal were read across the pause, none missing.
    EXPECT_EQ(renderSummary->at("RenderFramesRead"), signal.size() / blockAlign);
    EXPECT_EQ(renderSummary->at("RenderFramesMissing"), 0u);
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        const auto summary = cabletest::LatestSlotSummary(events, slot);
        ASSERT_TRUE(summary) << "slot " << slot;
        EXPECT_EQ(summary->at("FifoOverflowFrames"), 0u);
        EXPECT_EQ(summary->at("FifoFramesDiscarded"), 0u);
    }
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// One of four capture clients stops fetching: the driver counts its overruns at every packet it
// completes unread, and nothing else changes for it or for anyone else.
TEST_F(StreamScenarios, ACaptureClientThatStopsFetching) {
    const ClientFormat renderFormat{48000, 2, SampleKind::Pcm16};
    const ClientFormat formats[4] = {{48000, 1, SampleKind::Pcm16},
                                     {24000, 2, SampleKind::Float32},
                                     {16000, 2, SampleKind::Pcm24},
                                     {48000, 2, SampleKind::Pcm32}};
    // Index 2 is the 16000 Hz stereo Pcm24 client, summary slot 3 below since slot 1 is the first
    // capture.
    constexpr size_t Stalled = 2;
    std::vector<AudioClient*> captures;
    for (const ClientFormat& format : formats) {
        captures.push_back(Open(*captureEndpoint, {format, 2, 100}));
        ASSERT_NE(captures.back(), nullptr);
        ASSERT_EQ(captures.back()->Run(), STATUS_SUCCESS);
    }
    AudioClient* render = Open(*renderEndpoint, {renderFormat, 2, 100});
    ASSERT_NE(render, nullptr);
    // 7211 frames, about 150.2 ms.
    const std::vector<uint8_t> signal =
        cabletest::TestSignal(renderFormat, FramesIn(150, renderFormat) + 11, 3);
    render->SetSource(cvhost::BufferSource(signal));
    engine.RunFor(2);
    ASSERT_EQ(render->Run(), STATUS_SUCCESS);
    engine.RunFor(40);
    // At 42 ms, 40 ms after the render stream ran, the stalled client stops fetching; the engine
    // then runs on to 192 ms.
    captures[Stalled]->SetFetching(false);
    engine.RunFor(150);
    // Read after the stall, so it counts only the packets fetched before it; it feeds the overrun
    // arithmetic below.
    const uint64_t reads = captures[Stalled]->Counters().CapturePacketsRead;
    ASSERT_GE(reads, 3u);

    for (size_t i = 0; i < captures.size(); ++i) {
        SCOPED_TRACE(cvhost::Describe(formats[i]));
        const std::vector<uint8_t> recorded = captures[i]->Recorded();
        const size_t frames = recorded.size() / formats[i].BlockAlign();
        const size_t start = FramesIn(2, formats[i]);
        // The stalled client owes every frame it holds past the 2 ms of silence, with CutShort;
        // the others owe 154 ms, 7392 frames at 48000 Hz, and the whole tail.
        const size_t minimum = i == Stalled ? frames - start : FramesIn(154, formats[i]);
        // The stalled client's recording ends where it stopped fetching.
        EXPECT_TRUE(cabletest::RecordedAs(
            recorded,
            cabletest::ExpectedCapture(signal, renderFormat, formats[i],
                                       frames - start + cabletest::ReferenceMarginFrames),
            start, formats[i].BlockAlign(), minimum,
            i == Stalled ? cabletest::RecordingEnd::CutShort : cabletest::RecordingEnd::WholeTail));
    }
    CloseAll();
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    for (uint32_t slot = 1; slot <= 4; ++slot) {
        const auto summary = cabletest::LatestSlotSummary(events, slot);
        ASSERT_TRUE(summary) << "slot " << slot;
        EXPECT_EQ(summary->at("FifoOverflowFrames"), 0u) << "slot " << slot;
        const uint64_t completed = summary->at("CompletedPackets");
        if (slot - 1 == Stalled) {
            // The first completion precedes any fetch; then every packet completed more than two
            // packets after the last one fetched.
            EXPECT_EQ(summary->at("CaptureOverruns"), completed - reads - 1);
            EXPECT_GT(summary->at("CaptureOverruns"), 10u);
        } else {
            // By the first clause of the comment above, a client that keeps fetching has exactly
            // one overrun, its first completion.
            EXPECT_EQ(summary->at("CaptureOverruns"), 1u) << "slot " << slot;
        }
    }
    const auto renderSummary = cabletest::LatestSlotSummary(events, 0);
    ASSERT_TRUE(renderSummary);
    EXPECT_EQ(renderSummary->at("RenderFramesMissing"), 0u);
    EXPECT_EQ(renderSummary->at("RenderFramesRead"), signal.size() / renderFormat.BlockAlign());
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

} // namespace
