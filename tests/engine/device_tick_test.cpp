// The engine timer callback in virtual time: the engine timeline, catch-up and skip, early
// callbacks, streams that join late, odd counter frequencies, re-arming and its end, failed
// notifications, and that the tick never allocates.
#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace {

using cvtest::EngineFixture;

constexpr StreamFormat Stereo48k16{48000, 2, SampleTypePcm16};
constexpr StreamFormat Mono16k24{16000, 1, SampleTypePcm24};

// Counter value at which engine ms i begins, computed independently of the driver.
ULONG64 ExpectedTickQpc(ULONG64 origin, ULONG64 frequency, ULONG64 ms) {
    return origin + (ULONG64)((unsigned __int128)ms * frequency / 1000);
}

TEST(DeviceTick, WorkedTimelineAtTenMegahertz) {
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.RecordCapture(capture);
    cable.Run(capture);
    const LONGLONG origin = (LONGLONG)device->TickOriginQpc;

    cvsim::Clock::InjectLateness(cable.EngineTimer(), 2, 5000);
    cable.AdvanceTo(origin + 25000);

    EXPECT_EQ(device->ProcessedMs, 2u);
    EXPECT_EQ(device->TimerCallbacks, 2u);
    EXPECT_EQ(device->MostMsDue, 1u);
    EXPECT_EQ(device->CatchUpMs, 0u);
    auto firings = cvsim::Clock::TimerFirings(cable.EngineTimer());
    ASSERT_EQ(firings.size(), 2u);
    EXPECT_EQ(firings[1].FiredCounter, origin + 25000);
    // The callback at +25000 processed ms 1, whose first frame began at TickQpc(1) = +10000 ...
    auto notifications = cable.Notifications(capture);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[1].Packet, 1u);
    EXPECT_EQ(notifications[1].QpcCompletion, (ULONG64)origin + 20000);
    EXPECT_EQ(capture->LastCapturePacketQpc, (ULONG64)origin + 10000);
    // ... and re-armed for TickQpc(3) = +30000, 5000 counts (500 us) away.
    auto starts = cvsim::Clock::TimerStarts(cable.EngineTimer());
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts.back().CounterAtCall, origin + 25000);
    EXPECT_EQ(starts.back().DueTime, -5000);
    EXPECT_EQ(starts.back().DueCounter, origin + 30000);
}

// A client woken by a packet's notification asks for the position at once: it must already be the
// end of that packet (one-ms packets, 48 frames each), never the previous ms, for every stream.
TEST(DeviceTick, AWokenClientReadsThePositionOfThePacketsEnd) {
    EngineFixture cable;
    auto* render = cable.AddStream(0, Stereo48k16, 2, 1);
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.FeedRender(render, cvtest::TestSignal(Stereo48k16, 48 * 20, 9));
    size_t checked = 0;
    for (auto* stream : {render, capture}) {
        const ACXSTREAM object = cable.Object(stream);
        cable.OnPacketComplete(stream, [&, object](const cvsim::acx::PacketCompletion& completion) {
            ULONGLONG frames = 0;
            ULONGLONG qpc = 0;
            ASSERT_EQ(cvsim::acx::GetPresentationPosition(object, &frames, &qpc), STATUS_SUCCESS);
            EXPECT_EQ(frames, (completion.Packet + 1) * 48) << "packet " << completion.Packet;
            ++checked;
        });
    }
    cable.Run(render);
    cable.Run(capture);
    cable.AdvanceMs(10);
    EXPECT_EQ(checked, 2u * 10);
}

struct CatchUpRow {
    ULONG64 Due;
    ULONG64 Ticks;
    ULONG64 CatchUp;
    ULONG64 Skipped;
};

class CatchUp : public ::testing::TestWithParam<CatchUpRow> {};

// After an on-time first callback (ms 0), the second comes Due ms after ms 1 began.
TEST_P(CatchUp, LateCallbackCatchesUpAtMostFourMsAndSkipsTheRest) {
    const CatchUpRow row = GetParam();
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    auto* render = cable.AddStream(0, Mono16k24, 2, 1);
    cable.RecordCapture(capture, {.Record = false, .FetchEvery = 1});
    cable.Run(render);
    cable.Run(capture);
    const ULONG64 origin = device->TickOriginQpc;
    cable.AdvanceTo((LONGLONG)origin + 10000);
    ASSERT_EQ(device->ProcessedMs, 1u);

    cvsim::Clock::InjectLateness(cable.EngineTimer(), 2, (LONGLONG)(row.Due - 1) * 10000);
    cable.AdvanceTo((LONGLONG)(origin + 10000 * (row.Due + 1)));

    EXPECT_EQ(device->TimerCallbacks, 2u);
    EXPECT_EQ(device->ProcessedMs, 1 + row.Due);
    EXPECT_EQ(device->MostMsDue, row.Due);
    EXPECT_EQ(device->CatchUpMs, row.CatchUp);
    EXPECT_EQ(device->SkippedMs, row.Skipped);
    // Every stream's position covers the whole time, skipped or played.
    EXPECT_EQ(capture->FramesProcessed, 48 * (1 + row.Due));
    EXPECT_EQ(render->FramesProcessed, 16 * (1 + row.Due));
    EXPECT_EQ(capture->Statistics.SkippedFrames, 48 * row.Skipped);
    EXPECT_EQ(render->Statistics.SkippedFrames, 16 * row.Skipped);
    EXPECT_EQ(capture->Statistics.SkippedPackets, row.Skipped);
    EXPECT_EQ(capture->Statistics.CompletedPackets, 1 + row.Ticks);
    EXPECT_EQ(capture->PresentationFrames, capture->FramesProcessed);

    // One notification per processed ms, plus one for the last packet a skip crossed.
    auto notifications = cable.Notifications(capture);
    ASSERT_EQ(notifications.size(), 1 + row.Ticks + (row.Skipped > 0 ? 1 : 0));
    if (row.Skipped > 0) {
        const auto& skip = notifications[1];
        EXPECT_EQ(skip.Packet, row.Skipped); // packets 1 .. Skipped crossed; the last reported
        EXPECT_EQ(skip.QpcCompletion, ExpectedTickQpc(origin, 10'000'000, 1 + row.Skipped));
    }
    for (ULONG64 i = 0; i < row.Ticks; ++i) {
        const auto& tick = notifications[notifications.size() - row.Ticks + i];
        ULONG64 ms = 1 + row.Skipped + i;
        EXPECT_EQ(tick.Packet, ms);
        EXPECT_EQ(tick.QpcCompletion, ExpectedTickQpc(origin, 10'000'000, ms + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(DueTable, CatchUp,
                         ::testing::Values(CatchUpRow{1, 1, 0, 0}, CatchUpRow{2, 2, 1, 0},
                                           CatchUpRow{3, 3, 2, 0}, CatchUpRow{4, 4, 3, 0},
                                           CatchUpRow{5, 4, 3, 1}, CatchUpRow{8, 4, 3, 4},
                                           CatchUpRow{100000, 4, 3, 99996}),
                         [](const auto& info) { return "Due" + std::to_string(info.param.Due); });

TEST(DeviceTick, EarlyCallbackProcessesNothingAndRearmsForTheSameBoundary) {
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.Run(capture);
    const LONGLONG origin = (LONGLONG)device->TickOriginQpc;
    cable.AdvanceTo(origin + 15000);
    ASSERT_EQ(device->ProcessedMs, 1u);

    cable.CallTimerNow();

    EXPECT_EQ(device->TimerCallbacks, 2u);
    EXPECT_EQ(device->ProcessedMs, 1u);
    EXPECT_EQ(device->MostMsDue, 1u);
    EXPECT_EQ(capture->FramesProcessed, 48u);
    auto starts = cvsim::Clock::TimerStarts(cable.EngineTimer());
    EXPECT_EQ(starts.back().DueTime, -5000);
    EXPECT_EQ(starts.back().DueCounter, origin + 20000);
    cable.AdvanceTo(origin + 20000);
    EXPECT_EQ(device->ProcessedMs, 2u);
    EXPECT_EQ(device->TimerCallbacks, 3u);
}

// Streams run while the engine is running join at the next whole ms; a skip moves each only over
// the ms it would have taken part in.
TEST(DeviceTick, SkipCoversOnlyTheMsAStreamTookPartIn) {
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* render = cable.AddStream(0, Stereo48k16, 2, 1);
    auto* early = cable.AddStream(1, Mono16k24, 2, 1);
    auto* late = cable.AddStream(2, Stereo48k16, 2, 1);
    cable.Run(render);
    const LONGLONG origin = (LONGLONG)device->TickOriginQpc;
    cable.AdvanceTo(origin + 10000);
    cvsim::Clock::InjectLateness(cable.EngineTimer(), 2, 90000); // second callback at +110000

    cable.AdvanceTo(origin + 25000);
    cable.Run(early); // 2.5 ms: joins at ms 3
    EXPECT_EQ(early->StartMs, 3u);
    cable.AdvanceTo(origin + 95000);
    cable.Run(late); // 9.5 ms: joins at ms 10, after the skip target
    EXPECT_EQ(late->StartMs, 10u);

    cable.AdvanceTo(origin + 110000); // elapsed 11, due 10: ms 1-6 skipped, 7-10 processed

    EXPECT_EQ(device->SkippedMs, 6u);
    EXPECT_EQ(device->ProcessedMs, 11u);
    EXPECT_EQ(render->Statistics.SkippedFrames, 6u * 48);
    EXPECT_EQ(early->Statistics.SkippedFrames, 4u * 16);
    EXPECT_EQ(late->Statistics.SkippedFrames, 0u);
    EXPECT_EQ(render->FramesProcessed, 11u * 48);
    EXPECT_EQ(early->FramesProcessed, 8u * 16);
    EXPECT_EQ(late->FramesProcessed, 1u * 48);
    EXPECT_EQ(early->LastUpdateQpc, (ULONG64)origin + 110000);
}

class OddFrequency : public ::testing::TestWithParam<LONGLONG> {};

// At frequencies that do not divide into whole counts per ms, every ms is still processed once and
// on time, and each packet time is the exact split-at-seconds value. Where TickQpc(i) is rounded
// down, the counter at that boundary still reads ms i - 1 as unfinished: the callback there is an
// early one and the one a count later processes the ms.
TEST_P(OddFrequency, EveryMsProcessedOnceWithExactTimes) {
    const ULONG64 frequency = (ULONG64)GetParam();
    EngineFixture cable(GetParam());
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.RecordCapture(capture, {.Record = false, .FetchEvery = 1});
    cable.Run(capture);
    const ULONG64 origin = device->TickOriginQpc;
    const ULONG64 ms = 1500;
    cable.AdvanceTo((LONGLONG)ExpectedTickQpc(origin, frequency, ms) + 1);

    EXPECT_EQ(device->ProcessedMs, ms);
    EXPECT_EQ(device->SkippedMs, 0u);
    EXPECT_EQ(device->CatchUpMs, 0u);
    EXPECT_EQ(device->MostMsDue, 1u);
    EXPECT_EQ(capture->FramesProcessed, 48 * ms);
    ULONG64 roundedBoundaries = 0;
    for (ULONG64 i = 2; i <= ms; ++i) {
        roundedBoundaries += ((unsigned __int128)i * frequency) % 1000 != 0 ? 1 : 0;
    }
    EXPECT_EQ(device->TimerCallbacks, ms + roundedBoundaries);

    auto notifications = cable.Notifications(capture);
    ASSERT_EQ(notifications.size(), ms);
    const ULONG64 lastFrameEnd = (ULONG64)((unsigned __int128)48 * frequency / 48000);
    for (ULONG64 n = 0; n < ms; ++n) {
        ASSERT_EQ(notifications[n].QpcCompletion, ExpectedTickQpc(origin, frequency, n) + lastFrameEnd) << n;
    }
    // The timer never fires late, and never earlier than the boundary it was armed for.
    for (const auto& firing : cvsim::Clock::TimerFirings(cable.EngineTimer())) {
        ULONG64 fired = (ULONG64)firing.FiredCounter;
        ULONG64 i = (ULONG64)((unsigned __int128)(fired - origin) * 1000 / frequency);
        ULONG64 at = ExpectedTickQpc(origin, frequency, i);
        ULONG64 next = ExpectedTickQpc(origin, frequency, i + 1);
        ASSERT_TRUE(fired == at || fired == at + 1 || fired == next) << "firing " << firing.Index;
    }
}

INSTANTIATE_TEST_SUITE_P(Frequencies, OddFrequency, ::testing::Values(3579545LL, 2400000000LL, 10'000'000LL),
                         [](const auto& info) { return "Hz" + std::to_string(info.param); });

TEST(DeviceTick, LastRunningStreamStoppingEndsRearming) {
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* first = cable.AddStream(1, Stereo48k16);
    auto* second = cable.AddStream(2, Stereo48k16);
    cable.Run(first);
    cable.Run(second);
    cable.AdvanceMs(5);
    cable.Stop(first);
    EXPECT_TRUE(cvsim::Clock::IsTimerPending(cable.EngineTimer()));
    cable.AdvanceMs(5);
    EXPECT_EQ(device->ProcessedMs, 10u);

    cable.Stop(second);
    EXPECT_FALSE(device->TimerRunning);
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(cable.EngineTimer()));
    const ULONG64 callbacks = device->TimerCallbacks;
    cable.AdvanceMs(20);
    EXPECT_EQ(device->TimerCallbacks, callbacks);
    EXPECT_EQ(second->FramesProcessed, 480u);
}

TEST(DeviceTick, FailedNotificationIsCountedAndTheNextPacketIsNotified) {
    EngineFixture cable;
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.Run(capture);
    cvsim::Faults::FailNth("AcxRtStreamNotifyPacketComplete", 1, STATUS_UNSUCCESSFUL);
    cable.AdvanceMs(3);

    EXPECT_EQ(capture->Statistics.NotifyFailures, 1u);
    EXPECT_EQ(capture->Statistics.CompletedPackets, 3u);
    auto notifications = cable.Notifications(capture);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].Packet, 1u);
    EXPECT_EQ(notifications[1].Packet, 2u);
    EXPECT_EQ(capture->LastCapturePacket, 2u);
}

TEST(DeviceTick, RenderWithoutCaptureIsUnheardAndCaptureWithoutRenderUnderruns) {
    {
        EngineFixture cable;
        auto* render = cable.AddStream(0, Mono16k24);
        cable.Run(render);
        cable.AdvanceMs(7);
        EXPECT_EQ(render->Statistics.RenderFramesUnheard, 7u * 48);
        EXPECT_EQ(render->Statistics.RenderFramesMissing, 7u * 16); // nothing was delivered
        EXPECT_EQ(render->FramesProcessed, 7u * 16);
    }
    {
        EngineFixture cable;
        auto* capture = cable.AddStream(1, Mono16k24, 2, 1);
        cable.RecordCapture(capture);
        cable.Run(capture);
        cable.AdvanceMs(7);
        EXPECT_EQ(capture->Statistics.CaptureUnderrunFrames, 7u * 16);
        EXPECT_EQ(capture->Statistics.CaptureSilentFrames, 7u * 16);
        EXPECT_EQ(capture->Statistics.CableFramesMoved, 7u * 48);
        EXPECT_EQ(capture->Statistics.CompletedPackets, 7u);
        for (const auto& packet : cable.CapturedPackets(capture)) {
            for (uint8_t byte : packet.Bytes) {
                ASSERT_EQ(byte, 0);
            }
        }
    }
}

TEST(DeviceTick, ThousandsOfTicksAllocateNothing) {
    EngineFixture cable;
    auto* render = cable.AddStream(0, {24000, 2, SampleTypeFloat32});
    PCV_ADAPTIVE_STREAM captures[4];
    const StreamFormat formats[4] = {
        Mono16k24, Stereo48k16, {24000, 1, SampleTypeFloat32}, {16000, 2, SampleTypePcm32}};
    for (ULONG i = 0; i < 4; ++i) {
        captures[i] = cable.AddStream(1 + i, formats[i]);
        cable.RecordCapture(captures[i], {.Record = false, .FetchEvery = 1});
    }
    cable.FeedRender(render, cvtest::TestSignal(render->Format, 24 * 3000, 7));
    cable.Run(render);
    for (auto* capture : captures) {
        cable.Run(capture);
    }
    cable.AdvanceMs(10);
    const auto before = cable.System().Ledger(cable.Module());

    cable.AdvanceMs(4000); // through the render's end of stream and 1 s of silence after it

    const auto after = cable.System().Ledger(cable.Module());
    EXPECT_EQ(after.PoolAllocations, before.PoolAllocations);
    EXPECT_EQ(after.Pool.size(), before.Pool.size());
    EXPECT_EQ(after.Mdls, before.Mdls);
    EXPECT_EQ(after.LiveObjects, before.LiveObjects);
    EXPECT_EQ(cable.DeviceContext()->ProcessedMs, 4010u);
    EXPECT_EQ(render->Statistics.FlushFrames, 192u);
}

} // namespace

namespace {

// Where TickQpc(i) is rounded down, a callback that fires exactly there still reads ms i - 1 as
// unfinished, processes it and finds the boundary it re-arms for already reached: it re-arms one
// counter unit out, never less, however short a counter unit is in 100 ns units.
class RearmFloor : public ::testing::TestWithParam<std::pair<LONGLONG, LONGLONG>> {};

TEST_P(RearmFloor, ReArmNeverAsksForLessThanOneCounterUnit) {
    const auto [frequency, dueIn100ns] = GetParam();
    EngineFixture cable(frequency);
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* capture = cable.AddStream(1, Stereo48k16, 2, 1);
    cable.RecordCapture(capture, {.Record = false, .FetchEvery = 1});
    cable.Run(capture);
    const ULONG64 origin = device->TickOriginQpc;
    const ULONG64 boundary = ExpectedTickQpc(origin, (ULONG64)frequency, 2);
    ASSERT_NE(((unsigned __int128)2 * (ULONG64)frequency) % 1000, 0u) << "boundary 2 must be rounded down";
    const auto first = cvsim::Clock::TimerStarts(cable.EngineTimer());
    ASSERT_EQ(first.size(), 1u);
    cvsim::Clock::InjectLateness(cable.EngineTimer(), 1, (LONGLONG)boundary - first[0].DueCounter);
    cable.AdvanceTo((LONGLONG)boundary);

    ASSERT_EQ(device->ProcessedMs, 1u);
    const auto starts = cvsim::Clock::TimerStarts(cable.EngineTimer());
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].CounterAtCall, (LONGLONG)boundary);
    EXPECT_EQ(starts[1].DueTime, -dueIn100ns);
    EXPECT_GT(starts[1].DueCounter, starts[1].CounterAtCall);
}

// One counter unit is 2.79 x 100 ns at 3.579545 MHz and 0.004 x 100 ns near 2.4 GHz.
INSTANTIATE_TEST_SUITE_P(Frequencies, RearmFloor,
                         ::testing::Values(std::pair<LONGLONG, LONGLONG>{3579545LL, 2},
                                           std::pair<LONGLONG, LONGLONG>{2399999999LL, 1}),
                         [](const auto& info) { return "Hz" + std::to_string(info.param.first); });

} // namespace
