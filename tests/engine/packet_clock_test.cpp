// The packet clock shared by both directions: completions, the capture-overrun rule, and the render
// snapshot counters.
#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace {

using cvtest::EngineFixture;

TEST(PacketClock, OneMillisecondPacketsCompleteOncePerTick) {
    EngineFixture cable;
    auto* render = cable.AddStream(0, {48000, 2, SampleTypePcm16}, 2, 1);
    auto* capture = cable.AddStream(1, {24000, 1, SampleTypePcm16}, 2, 1);
    cable.Run(render);
    cable.Run(capture);
    const ULONG64 origin = cable.DeviceContext()->TickOriginQpc;
    cable.AdvanceMs(10);
    for (auto* stream : {render, capture}) {
        auto notifications = cable.Notifications(stream);
        ASSERT_EQ(notifications.size(), 10u);
        for (ULONG64 n = 0; n < 10; ++n) {
            EXPECT_EQ(notifications[n].Packet, n);
            EXPECT_EQ(notifications[n].QpcCompletion, origin + 10000 * (n + 1));
            EXPECT_EQ(notifications[n].Irql, DISPATCH_LEVEL);
        }
        EXPECT_EQ(stream->Statistics.CompletedPackets, 10u);
        EXPECT_EQ(stream->CurrentPacket, 10u);
        EXPECT_EQ(stream->LastCapturePacket, 9u);
    }
    EXPECT_EQ(capture->LastCapturePacketQpc, origin + 90000); // the packet's start
}

struct OverrunCase {
    ULONG FetchEvery;
    ULONG64 Overruns; // after 12 packets of a two-packet stream
};

class CaptureOverruns : public ::testing::TestWithParam<OverrunCase> {};

// A completion counts when the client has fetched nothing since the run, or lags by more than the
// packet count: fetching every 2nd packet of two is just in time, every 3rd is not.
TEST_P(CaptureOverruns, CountedWhenTheClientFellBehind) {
    EngineFixture cable;
    auto* capture = cable.AddStream(1, {48000, 1, SampleTypePcm16}, 2, 1);
    cable.RecordCapture(capture, {.Record = false, .FetchEvery = GetParam().FetchEvery});
    cable.Run(capture);
    cable.AdvanceMs(12);
    EXPECT_EQ(capture->Statistics.CompletedPackets, 12u);
    EXPECT_EQ(capture->Statistics.CaptureOverruns, GetParam().Overruns);
}

INSTANTIATE_TEST_SUITE_P(Clients, CaptureOverruns,
                         ::testing::Values(OverrunCase{0, 12}, OverrunCase{1, 1}, OverrunCase{2, 2},
                                           OverrunCase{3, 6}),
                         [](const auto& info) {
                             return "FetchEvery" + std::to_string(info.param.FetchEvery);
                         });

// Snapshots are taken at delivery and compared when the packet begins; they only feed counters.
TEST(RenderSnapshots, CountTakenCheckedChangedMissingAndStale) {
    EngineFixture cable;
    const StreamFormat format{48000, 2, SampleTypePcm24}; // BlockAlign 6: snapshots of 60 bytes
    auto* render = cable.AddStream(0, format, 2, 1);
    auto signal = cvtest::TestSignal(format, 48 * 6, 2);
    auto packet = [&](ULONG n) { return std::span<const uint8_t>(signal.data() + n * 288, 288); };
    std::vector<uint8_t> silence(288, 0);

    ASSERT_EQ(cable.DeliverRenderPacket(render, 0, packet(0)), STATUS_SUCCESS);
    ASSERT_EQ(cable.DeliverRenderPacket(render, 1, silence), STATUS_SUCCESS);
    EXPECT_EQ(render->Statistics.SnapshotsTaken, 2u);
    EXPECT_EQ(render->Statistics.SnapshotBytes, 120u);
    EXPECT_EQ(render->Statistics.SnapshotsNonSilent, 1u);
    EXPECT_EQ(render->Statistics.SnapshotsSilent, 1u);
    // The client rewrites packet 1 after delivering it.
    cable.PacketBytes(render, 1)[3] = 0x5A;
    cable.Run(render);
    cable.AdvanceMs(2); // packets 0 (unchanged) and 1 (changed) begin
    EXPECT_EQ(render->Statistics.SnapshotChecks, 2u);
    EXPECT_EQ(render->Statistics.SnapshotChanged, 1u);
    EXPECT_EQ(render->Statistics.SnapshotCheckOldNonSilent, 1u);
    EXPECT_EQ(render->Statistics.SnapshotCheckNowNonSilent, 2u);

    // Packet 2: its snapshot is lost; packet 3: its snapshot names another packet.
    ASSERT_EQ(cable.DeliverRenderPacket(render, 2, packet(2)), STATUS_SUCCESS);
    ASSERT_EQ(cable.DeliverRenderPacket(render, 3, packet(3)), STATUS_SUCCESS);
    cable.WithStateLock([&] {
        render->RenderSnapshots[0].Valid = FALSE;
        render->RenderSnapshots[1].PacketNumber = 1;
    });
    cable.AdvanceMs(2);
    EXPECT_EQ(render->Statistics.SnapshotMissing, 1u);
    EXPECT_EQ(render->Statistics.SnapshotStale, 1u);
    EXPECT_FALSE(render->RenderSnapshots[1].Valid);
    EXPECT_EQ(render->Statistics.SnapshotChecks, 2u);
    // The audio never depends on the snapshots: all four packets were played.
    EXPECT_EQ(render->Statistics.RenderFramesRead, 4u * 48);
    EXPECT_EQ(render->Statistics.RenderFramesMissing, 0u);

    // A packet not delivered in time is not compared at all.
    cable.AdvanceMs(1);
    EXPECT_EQ(render->Statistics.SnapshotMissing, 1u);
    EXPECT_EQ(render->Statistics.RenderFramesMissing, 48u);
}

} // namespace
