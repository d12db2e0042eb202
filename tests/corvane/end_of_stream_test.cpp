// A render client ends its stream when told, whatever its packet count, and the engine runs until
// that end has played out and every capture client has recorded the converter's tail.
#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "reference.h"

#include "client_setup.h"

#include <gtest/gtest.h>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

std::unique_ptr<cvhost::AudioClient> OpenPrepared(const cvhost::Endpoint& endpoint,
                                                  const ClientFormat& format, uint32_t packets) {
    cvhost::ClientOptions options;
    options.Format = format;
    options.PacketCount = packets;
    // One ms per packet: the recording moves in steps fine enough to show where the tail ends.
    options.PeriodMs = 1;
    return corvanetest::OpenPrepared(endpoint, options);
}

TEST(RenderEndOfStream, AnEndlessSourceEndsWhenToldAndTheTailArrives) {
    const ClientFormat render = {16000, 1, SampleKind::Pcm16};
    const ClientFormat capture = {48000, 1, SampleKind::Pcm16};
    for (const uint32_t packets : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(packets) + " packets");
        cvsim::System system;
        std::unique_ptr<cvhost::CableDriver> cable;
        ASSERT_EQ(cvhost::CableDriver::LoadFile(system, cvhost::CableModulePath("A"), {}, &cable),
                  STATUS_SUCCESS);
        ASSERT_EQ(cable->Start(), STATUS_SUCCESS);
        auto player =
            OpenPrepared(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeRender), render, packets);
        auto recorder =
            OpenPrepared(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeCapture), capture, packets);
        ASSERT_TRUE(player && recorder);
        player->SetSource(cvhost::ToneSource({{500.0, 0.5}, {500.0, 0.5}}, render, std::nullopt));
        cvhost::AudioEngine engine;
        engine.Add(recorder.get());
        engine.Add(player.get());
        ASSERT_EQ(recorder->Run(), STATUS_SUCCESS);
        ASSERT_EQ(player->Run(), STATUS_SUCCESS);
        engine.RunFor(200);
        EXPECT_FALSE(engine.RunUntilDrained(*player, {recorder.get()}, 100)) << "an endless source drained";

        player->EndOfStream();
        const uint64_t handedOver = player->Counters().RenderFramesWritten;
        ASSERT_TRUE(engine.RunUntilDrained(*player, {recorder.get()}, 1000));
        EXPECT_TRUE(player->Drained());
        EXPECT_EQ(player->Counters().RenderFramesWritten, handedOver) << "the source was read after its end";
        // Well after the drain the capture hears only silence: the tone and its tail are all in.
        const uint64_t drainedAt = recorder->RecordedFramesSincePrepare();
        engine.RunFor(100);
        const std::vector<uint8_t> recorded = recorder->Recorded();
        ASSERT_GE(recorded.size(), drainedAt * capture.BlockAlign());
        const auto after = recorded.begin() + static_cast<std::ptrdiff_t>(drainedAt * capture.BlockAlign());
        EXPECT_TRUE(std::all_of(after, recorded.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::any_of(recorded.begin(), after, [](uint8_t b) { return b != 0; }));
        for (cvhost::AudioClient* client : {recorder.get(), player.get()}) {
            engine.Remove(client);
            client->Close();
        }
    }
}

} // namespace
