// Render intake, called directly for one engine ms at a time on a prepared stream: end of stream
// at any byte offset with the converter tail flushed once, frame and packet times, the one-packet
// loop buffer, and packets that were not delivered in time.
#include "engine_fixture.h"

#include <cvsim/irql.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using cvtest::EngineFixture;

constexpr ULONG64 TickLength = 10000; // counts per engine ms at 10 MHz
constexpr ULONG64 FirstTick = 5'000'000;

struct IntakeResult {
    ULONG Staged = 0;
    BOOLEAN Ended = FALSE;
    PacketCompletion Completion{};
    std::vector<CableFrame> Frames;
};

IntakeResult IntakeMs(EngineFixture& cable, PCV_ADAPTIVE_STREAM render, ULONG64 ms) {
    IntakeResult result;
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        result.Staged =
            RenderIntakeTick(render, FirstTick + ms * TickLength, &result.Completion, &result.Ended);
    });
    const CableFrame* stage = cable.DeviceContext()->RenderStage;
    result.Frames.assign(stage, stage + result.Staged);
    return result;
}

bool SameFrames(const std::vector<CableFrame>& a, const std::vector<CableFrame>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CableFrame)) == 0;
}

struct EosCase {
    const char* Name;
    StreamFormat Format;
    ULONG FramesPerPacket;
    ULONG EosPacket;
    ULONG EosFrames;           // EosLength in frames
    ULONG64 EndMs;             // the ms in which render end is reported
    std::vector<ULONG> Staged; // CableFrames staged in ms 0, 1, 2, ...
};

class EndOfStream : public ::testing::TestWithParam<EosCase> {};

TEST_P(EndOfStream, FramesBeforeTheEndArePlayedThenTheTailOnce) {
    const EosCase& c = GetParam();
    EngineFixture cable;
    auto* render = cable.CreateStream(0, c.Format, 2, c.FramesPerPacket * cvtest::BlockAlignOf(c.Format));
    cable.Prepare(render);
    const ULONG blockAlign = render->BlockAlign;
    auto signal = cvtest::TestSignal(c.Format, (size_t)c.FramesPerPacket * (c.EosPacket + 1), 3);
    auto packetBytes = [&](ULONG n) {
        return std::span<const uint8_t>(signal.data() + (size_t)n * render->PacketSize, render->PacketSize);
    };
    for (ULONG n = 0; n < 2 && n <= c.EosPacket; ++n) {
        std::optional<ULONG> eos;
        if (n == c.EosPacket) {
            eos = c.EosFrames * blockAlign;
        }
        ASSERT_EQ(cable.DeliverRenderPacket(render, n, packetBytes(n), eos), STATUS_SUCCESS);
    }

    std::vector<CableFrame> staged;
    for (ULONG64 ms = 0; ms < c.Staged.size(); ++ms) {
        IntakeResult result = IntakeMs(cable, render, ms);
        EXPECT_EQ(result.Staged, c.Staged[ms]) << "ms " << ms;
        EXPECT_EQ(result.Ended, ms == c.EndMs) << "ms " << ms;
        staged.insert(staged.end(), result.Frames.begin(), result.Frames.end());
        if (result.Completion.CompletedStream != nullptr) {
            ULONG next = result.Completion.PacketNumber + 2;
            if (next <= c.EosPacket) {
                ASSERT_EQ(cable.DeliverRenderPacket(render, next, packetBytes(next),
                                                    next == c.EosPacket
                                                        ? std::optional<ULONG>(c.EosFrames * blockAlign)
                                                        : std::nullopt),
                          STATUS_SUCCESS);
            }
        }
    }

    // Exactly the frames before the end, upsampled, then the converter's tail.
    const size_t playedFrames = (size_t)c.EosPacket * c.FramesPerPacket + c.EosFrames;
    auto played = std::span<const uint8_t>(signal.data(), playedFrames * blockAlign);
    EXPECT_TRUE(SameFrames(staged, cvtest::ReferenceRender(c.Format, played, true)));
    EXPECT_EQ(render->Statistics.RenderFramesRead, playedFrames);
    EXPECT_EQ(render->Statistics.RenderFramesAtEos, playedFrames);
    EXPECT_EQ(render->Statistics.FlushFrames, c.Format.SampleRate == 48000 ? 0u : 192u);
    EXPECT_TRUE(render->RenderFlushed);
    EXPECT_FALSE(render->RenderConverterPrimed);
    // The position keeps moving at the stream's rate after the end.
    EXPECT_EQ(render->FramesProcessed, c.Staged.size() * (c.Format.SampleRate / 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfStream,
    ::testing::Values(
        // 5 frames x 3 + 192 in the ms of the end, nothing after.
        EosCase{"MidPacket16k", {16000, 2, SampleTypePcm16}, 160, 0, 5, 0, {207, 0, 0}},
        // No tail at 48 kHz, but the end is still reported.
        EosCase{"MidPacket48k", {48000, 1, SampleTypeFloat32}, 480, 0, 30, 0, {30, 0}},
        // Length 0 on a packet not yet begun: the flush comes where that packet would begin.
        EosCase{"EmptyPacketNotBegun", {16000, 1, SampleTypePcm24}, 16, 1, 0, 0, {48 + 192, 0}},
        // The whole packet is played and the flush follows its last frame.
        EosCase{"WholePacket", {24000, 2, SampleTypePcm32}, 24, 0, 24, 0, {48 + 192, 0}},
        // An end in a later packet, in the middle of an engine ms.
        EosCase{"LaterPacketMidMs", {24000, 1, SampleTypePcm16}, 36, 2, 6, 3, {48, 48, 48, 6 * 2 + 192, 0}}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TimeCase {
    const char* Name;
    ULONG Slot;
    StreamFormat Format;
    ULONG FramesPerPacket;
    ULONG64 Packet0End;   // completion of packet 0, relative to the start of ms 0
    ULONG64 Packet1Start; // start of packet 1, relative to the start of ms 0
};

class FrameTimes : public ::testing::TestWithParam<TimeCase> {};

// Packet lengths chosen so that packet boundaries fall on the frames whose times matter.
TEST_P(FrameTimes, PacketsBeginAndEndAtTheirFramesTimes) {
    const TimeCase& c = GetParam();
    EngineFixture cable;
    auto* stream =
        cable.CreateStream(c.Slot, c.Format, 2, c.FramesPerPacket * cvtest::BlockAlignOf(c.Format));
    cable.Prepare(stream);
    std::optional<ULONG64> packet1Start;
    PacketCompletion packet0{};
    for (ULONG64 ms = 0; ms < 3; ++ms) {
        PacketCompletion completion{};
        BOOLEAN ended = FALSE;
        cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
            ULONG64 tick = FirstTick + ms * TickLength;
            if (c.Slot == RenderSlot) {
                RenderIntakeTick(stream, tick, &completion, &ended);
            } else {
                CaptureDeliveryTick(stream, tick, &completion);
            }
        });
        if (completion.CompletedStream != nullptr && completion.PacketNumber == 0) {
            packet0 = completion;
            if (c.Slot != RenderSlot) {
                EXPECT_EQ(stream->LastCapturePacketQpc, FirstTick); // its first frame began with ms 0
            }
        }
        // Packet 1 has begun (and may even have completed) in this ms.
        bool packet1Begun = (stream->PacketsCompleted == 1 && stream->PacketInProgress) ||
                            (stream->PacketsCompleted == 2 && !stream->PacketInProgress);
        if (!packet1Start && packet1Begun) {
            packet1Start = stream->CurrentPacketQpc;
        }
    }
    ASSERT_EQ(packet0.CompletedStream, stream);
    EXPECT_EQ(packet0.CompletionQpc, FirstTick + c.Packet0End);
    ASSERT_TRUE(packet1Start.has_value());
    EXPECT_EQ(*packet1Start, FirstTick + c.Packet1Start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTimes,
    ::testing::Values(
        TimeCase{"Render48kWholeMs", 0, {48000, 2, SampleTypePcm16}, 48, 10000, 10000},
        // Packets are at least 1 ms long: 95 frames end on the last frame of ms 1.
        TimeCase{"Render48kFrame95", 0, {48000, 2, SampleTypePcm16}, 95, 19791, 19791},
        TimeCase{"Render48kFrame1", 0, {48000, 2, SampleTypePcm16}, 49, 10208, 10208},
        TimeCase{"Render16kFrame1", 0, {16000, 1, SampleTypePcm16}, 17, 10625, 10625},
        // A fresh 16 kHz capture converter's first frame is ready at CableFrame 3: +0 to +625.
        TimeCase{"Capture16kFrame1", 1, {16000, 1, SampleTypePcm16}, 17, 10625, 10625},
        TimeCase{"Capture48kFrame1", 1, {48000, 2, SampleTypePcm16}, 49, 10208, 10208},
        // Capture frames begin one frame length (208 counts) before their end: +19792, not +19791.
        TimeCase{"Capture48kFrame95", 1, {48000, 2, SampleTypePcm16}, 95, 19791, 19792}),
    [](const auto& info) { return std::string(info.param.Name); });

// A one-packet stream is a loop buffer: every frame is zeroed once read, so a client that stops
// writing is heard as silence, not as the old contents again.
TEST(RenderIntake, OnePacketLoopBufferIsZeroedAsItIsRead) {
    EngineFixture cable;
    const StreamFormat format{48000, 2, SampleTypePcm16};
    auto* render = cable.CreateStream(0, format, 1, 4096); // 1024 frames
    cable.Prepare(render);
    auto* capture = cable.AddStream(1, format, 2, 1);
    cable.RecordCapture(capture);
    ASSERT_EQ(render->PacketSize, 4096u);
    auto signal = cvtest::TestSignal(format, 1024, 9);
    ASSERT_EQ(cable.DeliverRenderPacket(render, 0, signal), STATUS_SUCCESS);
    cable.Run(render);
    cable.Run(capture);

    cable.AdvanceMs(10);
    auto packet = cable.PacketBytes(render, 0);
    for (size_t i = 0; i < 480 * 4; ++i) {
        ASSERT_EQ(packet[i], 0) << i; // read and zeroed
    }
    EXPECT_TRUE(std::equal(packet.begin() + 480 * 4, packet.end(), signal.begin() + 480 * 4)); // not yet read

    cable.AdvanceMs(32); // past the end of the first loop
    EXPECT_EQ(render->Statistics.LoopBufferFramesRead, 42u * 48);
    EXPECT_EQ(render->Statistics.RenderFramesRead, 42u * 48);
    EXPECT_EQ(render->Statistics.RenderFramesMissing, 0u);
    EXPECT_GE(render->Statistics.SilentFramesRead, (42u * 48 - 1024));
    EXPECT_EQ(render->Statistics.SnapshotsTaken, 0u);
    EXPECT_EQ(render->Statistics.SnapshotChecks + render->Statistics.SnapshotMissing, 0u);
    auto audio = cable.CapturedAudio(capture);
    ASSERT_EQ(audio.size(), 42u * 48 * 4);
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), audio.begin()));
    EXPECT_TRUE(std::all_of(audio.begin() + 4096, audio.end(), [](uint8_t b) { return b == 0; }));
}

// Whether a packet holds client data is fixed when it begins: data that turns up afterwards is not
// played, and the whole packet is silence.
TEST(RenderIntake, PacketWithoutDataWhenItBeganStaysSilent) {
    EngineFixture cable;
    const StreamFormat format{48000, 1, SampleTypePcm32};
    auto* render = cable.AddStream(0, format, 2, 10);
    auto* capture = cable.AddStream(1, format, 2, 10);
    cable.RecordCapture(capture);
    auto signal = cvtest::TestSignal(format, 480 * 4, 5);
    auto packet = [&](ULONG n) { return std::span<const uint8_t>(signal.data() + n * 1920, 1920); };
    ASSERT_EQ(cable.DeliverRenderPacket(render, 0, packet(0)), STATUS_SUCCESS);
    ASSERT_EQ(cable.DeliverRenderPacket(render, 1, packet(1)), STATUS_SUCCESS);
    cable.Run(render);
    cable.Run(capture);
    cable.AdvanceMs(25); // packet 2 began at ms 20 without data

    EXPECT_EQ(cable.DeliverRenderPacket(render, 2, packet(2)), STATUS_DATA_LATE_ERROR);
    // Even a delivery recorded behind the engine's back changes nothing for the begun packet.
    cable.WithStateLock([&] {
        render->RenderPacketSet[0] = TRUE;
        render->RenderPacketNumber[0] = 2;
    });
    auto buffer = cable.PacketBytes(render, 0);
    std::copy(packet(2).begin(), packet(2).end(), buffer.begin());
    ASSERT_EQ(cable.DeliverRenderPacket(render, 3, packet(3)), STATUS_SUCCESS);
    cable.AdvanceMs(15);

    EXPECT_EQ(render->Statistics.RenderFramesMissing, 480u);
    EXPECT_EQ(render->Statistics.RenderFramesRead, 3u * 480);
    auto audio = cable.CapturedAudio(capture);
    ASSERT_EQ(audio.size(), 4u * 1920);
    EXPECT_TRUE(std::equal(signal.begin(), signal.begin() + 2 * 1920, audio.begin()));
    EXPECT_TRUE(
        std::all_of(audio.begin() + 2 * 1920, audio.begin() + 3 * 1920, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(audio.begin() + 3 * 1920, audio.end(), signal.begin() + 3 * 1920));
}

} // namespace
