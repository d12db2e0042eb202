// Real time: one render and four capture clients, each on its own thread woken by the driver's
// notifications, for a few seconds. On a machine saturated by other work the timer may be starved
// for hundreds of milliseconds, so the test asserts identities and accounting, never that nothing
// was late: positions keep frames and counter values in step and never run ahead of the counter,
// every packet up to the last one read was read or counted as missed, every millisecond of the
// engine was processed or skipped, and every frame of a stream was moved or skipped.
#include "cable_kit.h"
#include "client_plan.h"
#include "summaries.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using cvhost::AudioClient;
using cvhost::ClientFormat;
using cvhost::SampleKind;

constexpr int Samples = 25;
constexpr uint64_t SampleEveryMs = 100;

TEST(RealTime, OneRenderAndFourCapturesKeepTimeAndAccountForLateness) {
    cablekit::Cable cable;
    cvsim::Clock::UseRealTime();
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);

    const ClientFormat captureFormats[4] = {{48000, 2, SampleKind::Float32},
                                            {24000, 1, SampleKind::Pcm16},
                                            {16000, 2, SampleKind::Pcm24},
                                            {24000, 2, SampleKind::Pcm32}};
    std::vector<std::unique_ptr<AudioClient>> clients;
    for (const ClientFormat& format : captureFormats) {
        clients.push_back(cabletest::OpenPrepared(*capture, {format, 2, 100}));
    }
    const ClientFormat renderFormat{48000, 2, SampleKind::Pcm16};
    clients.push_back(cabletest::OpenPrepared(*render, {renderFormat, 2, 100}));
    for (auto& client : clients) {
        ASSERT_NE(client, nullptr);
    }
    clients.back()->SetSource(cvhost::ToneSource({{440, 0.5}, {880, 0.5}}, renderFormat, std::nullopt));

    cvhost::AudioEngine engine;
    for (auto& client : clients) {
        engine.Add(client.get());
    }
    engine.StartThreads();
    for (auto& client : clients) {
        ASSERT_EQ(client->Run(), STATUS_SUCCESS);
    }
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> positions(clients.size());
    for (int i = 0; i < Samples; ++i) {
        engine.RunFor(SampleEveryMs);
        for (size_t c = 0; c < clients.size(); ++c) {
            const auto position = clients[c]->Position();
            const LONGLONG counter = cvsim::Clock::Counter();
            ASSERT_TRUE(position);
            ASSERT_LE(position->second, static_cast<uint64_t>(counter)) << "a position in the future";
            positions[c].push_back(*position);
        }
    }
    engine.StopThreads();
    for (auto& client : clients) {
        ASSERT_EQ(client->Pause(), STATUS_SUCCESS);
    }
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();

    // Positions never go backwards. Once a stream has moved, each published position is a frame
    // boundary on the engine's timeline, skipped time included, so frames and counter values advance
    // together at the nominal rate, to within one frame. (Until the engine first reaches a stream,
    // which on a starved machine can take longer than a sample interval, its position is the moment
    // it was run, which lies before its first frame boundary.)
    const double frequency = static_cast<double>(cvsim::Clock::Frequency());
    for (size_t c = 0; c < clients.size(); ++c) {
        const double rate = clients[c]->Format().SampleRate;
        SCOPED_TRACE(cvhost::Describe(clients[c]->Format()));
        for (size_t i = 1; i < positions[c].size(); ++i) {
            ASSERT_GE(positions[c][i].first, positions[c][i - 1].first);
            ASSERT_GE(positions[c][i].second, positions[c][i - 1].second);
        }
        const auto moved = std::find_if(positions[c].begin(), positions[c].end(),
                                        [](const auto& position) { return position.first > 0; });
        if (moved == positions[c].end()) {
            continue;
        }
        const auto [frames0, qpc0] = *moved;
        for (auto it = moved + 1; it != positions[c].end(); ++it) {
            const auto [frames, qpc] = *it;
            const double expectedCounts = static_cast<double>(frames - frames0) * frequency / rate;
            EXPECT_LE(std::abs(static_cast<double>(qpc - qpc0) - expectedCounts), frequency / rate + 2)
                << "sample " << (it - positions[c].begin());
        }
    }

    // The clients' accounting against the driver's record of what each one fetched: every packet up
    // to the last one read was read (perhaps torn, which drops it from the recording) or went by
    // unread and was counted.
    for (size_t c = 0; c + 1 < clients.size(); ++c) {
        const cvhost::ClientCounters counters = clients[c]->Counters();
        SCOPED_TRACE(cvhost::Describe(clients[c]->Format()));
        const PCV_ADAPTIVE_STREAM stream = GetStreamContext(clients[c]->Stream());
        if (stream->CapturePacketRead) {
            EXPECT_EQ(counters.CapturePacketsRead + counters.CapturePacketsMissed,
                      uint64_t{stream->LastCapturePacketRead} + 1);
        } else {
            EXPECT_EQ(counters.CapturePacketsRead, 0u);
        }
        EXPECT_LE(counters.CaptureTornReads, counters.CapturePacketsRead);
        EXPECT_EQ(counters.CaptureTornFrames, counters.CaptureTornReads * clients[c]->FramesPerPacket());
        RecordProperty("TornReads" + std::to_string(c), std::to_string(counters.CaptureTornReads));
    }

    // The driver's accounting: every millisecond of a stream was either processed or skipped.
    const auto device = cabletest::LatestDeviceSummary(events);
    ASSERT_TRUE(device);
    const uint64_t processedMs = device->at("ProcessedMs");
    const uint64_t skippedMs = device->at("SkippedMs");
    const uint64_t catchUpMs = device->at("CatchUpMs");
    const uint64_t mostDue = device->at("MostMsDue");
    EXPECT_LE(processedMs, device->at("TimerCallbacks") + catchUpMs + skippedMs);
    EXPECT_GE(mostDue, 1u);
    EXPECT_TRUE(catchUpMs == 0 || mostDue >= 2) << "catch-up needs a late callback";
    EXPECT_TRUE(skippedMs == 0 || mostDue >= 5) << "skipping needs a callback more than 4 ms late";
    for (uint32_t slot = 0; slot < 5; ++slot) {
        const auto summary = cabletest::LatestSlotSummary(events, slot);
        ASSERT_TRUE(summary) << "slot " << slot;
        const uint64_t perMs = summary->at("SampleRate") / 1000;
        const uint64_t skipped = summary->at("SkippedFrames");
        EXPECT_EQ(skipped % perMs, 0u) << "slot " << slot;
        EXPECT_LE(skipped / perMs, skippedMs) << "slot " << slot;
        const uint64_t moved = slot == 0
                                   ? summary->at("RenderFramesRead") + summary->at("RenderFramesMissing")
                                   : summary->at("CaptureFramesWritten");
        EXPECT_EQ(moved + skipped, summary->at("PresentationFrames")) << "slot " << slot;
    }
    // Every engine callback ran at DISPATCH_LEVEL and was timed; how long they took depends on the
    // machine, so it is printed, not asserted.
    EXPECT_GE(cvsim::DpcTimes::Snapshot().Callbacks, device->at("TimerCallbacks"));
    std::printf("%s", cvsim::VerifierSummary().c_str());
    RecordProperty("SkippedMs", std::to_string(skippedMs));
    RecordProperty("CatchUpMs", std::to_string(catchUpMs));

    for (auto& client : clients) {
        engine.Remove(client.get());
        client->Close();
    }
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

} // namespace
