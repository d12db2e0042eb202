// The CaptureFifo and capture delivery: overflow and order, the drain after a render end with the
// converter tail counted down, the reset at a new render run, and the backlog discard of a stop.
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using cvtest::EngineFixture;

TEST(CaptureFifo, FullFifoDropsTheOldestAndKeepsOrder) {
    EngineFixture cable;
    auto* capture = cable.AddStream(1, {48000, 2, SampleTypePcm32});
    const ULONG pushed = CaptureFifoFrames + 48;
    for (ULONG i = 0; i < pushed; ++i) {
        CaptureFifoPush(capture, CableFrame{(LONG)i, -(LONG)i});
    }
    EXPECT_EQ(capture->FifoFill, CaptureFifoFrames);
    EXPECT_EQ(capture->Statistics.FifoOverflowFrames, 48u);
    for (ULONG i = 48; i < pushed; ++i) {
        CableFrame frame = CaptureFifoPop(capture);
        ASSERT_EQ(frame.Left, (LONG)i);
        ASSERT_EQ(frame.Right, -(LONG)i);
    }
    EXPECT_EQ(capture->FifoFill, 0u);
    // Empty: silence, and nothing is counted before a render end.
    CableFrame silence = CaptureFifoPop(capture);
    EXPECT_EQ(silence.Left, 0);
    EXPECT_EQ(silence.Right, 0);
    EXPECT_EQ(capture->Statistics.TailFramesConsumed, 0u);
}

TEST(CaptureFifo, FramesPushedTogetherWrapAroundTheRingInOrder) {
    EngineFixture cable;
    auto* capture = cable.AddStream(1, {24000, 1, SampleTypePcm16});
    for (ULONG i = 0; i < CaptureFifoFrames - 100; ++i) {
        CaptureFifoPush(capture, CableFrame{0, 0});
        CaptureFifoPop(capture);
    }
    std::vector<CableFrame> frames;
    for (LONG i = 0; i < (LONG)(CaptureFifoFrames + 48); ++i) {
        frames.push_back(CableFrame{i + 1, -i});
    }
    CaptureFifoPushFrames(capture, frames.data(), 240); // wraps after 100
    EXPECT_EQ(capture->FifoFill, 240u);
    EXPECT_EQ(capture->FifoWriteIndex, 140u);
    for (ULONG i = 0; i < 240; ++i) {
        CableFrame frame = CaptureFifoPop(capture);
        ASSERT_EQ(frame.Left, frames[i].Left);
        ASSERT_EQ(frame.Right, frames[i].Right);
    }
    CaptureFifoPushFrames(capture, frames.data(), (ULONG)frames.size()); // more than fits
    EXPECT_EQ(capture->Statistics.FifoOverflowFrames, 48u);
    EXPECT_EQ(CaptureFifoPop(capture).Left, frames[48].Left);
}

// Popping a run equals popping frame by frame: the same frames in order, silence once the FIFO is
// empty, the same ring position and fill, and the render tail counted down by the empty pops only.
TEST(CaptureFifo, APoppedRunEqualsSinglePops) {
    struct Case {
        const char* Name;
        ULONG StartIndex; // where the ring's read position stands first
        ULONG Fill;
        BOOLEAN Drain;
        ULONG Count;
    } cases[] = {
        {"within the ring", 0, 100, FALSE, 48},
        {"across the wrap", CaptureFifoFrames - 20, 100, FALSE, 48},
        {"runs dry before an ended render", CaptureFifoFrames - 5, 30, TRUE, 48},
        {"runs dry with no render end", 7, 30, FALSE, 48},
        {"empty, tail nearly used up", 0, 0, TRUE, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EngineFixture cable;
        auto* run = cable.AddStream(1, {16000, 2, SampleTypePcm32});
        auto* single = cable.AddStream(2, {16000, 2, SampleTypePcm32});
        for (auto* stream : {run, single}) {
            for (ULONG i = 0; i < c.StartIndex; ++i) {
                CaptureFifoPush(stream, CableFrame{0, 0});
                CaptureFifoPop(stream);
            }
            for (ULONG i = 0; i < c.Fill; ++i) {
                CaptureFifoPush(stream, CableFrame{(LONG)i + 1, -(LONG)i - 1});
            }
            if (c.Drain) {
                CaptureFifoMarkRenderEnd(stream);
                if (c.Fill == 0) {
                    // Only 20 frames of the 192-frame tail left to count.
                    for (ULONG i = 0; i < 172; ++i) {
                        CaptureFifoPop(stream);
                    }
                }
            }
        }
        const ULONG64 tailBefore = run->Statistics.TailFramesConsumed;
        std::vector<CableFrame> popped(c.Count, CableFrame{-1, -1});
        const ULONG fromFifo = CaptureFifoPopFrames(run, popped.data(), c.Count);
        EXPECT_EQ(fromFifo, std::min(c.Fill, c.Count));
        for (ULONG i = 0; i < c.Count; ++i) {
            const CableFrame expected = CaptureFifoPop(single);
            ASSERT_EQ(popped[i].Left, expected.Left) << "frame " << i;
            ASSERT_EQ(popped[i].Right, expected.Right) << "frame " << i;
        }
        EXPECT_EQ(run->FifoFill, single->FifoFill);
        EXPECT_EQ(run->FifoReadIndex, single->FifoReadIndex);
        EXPECT_EQ(run->FifoTail, single->FifoTail);
        EXPECT_EQ(run->Statistics.TailFramesConsumed, single->Statistics.TailFramesConsumed);
        if (c.Drain && c.Fill < c.Count) {
            EXPECT_GT(run->Statistics.TailFramesConsumed, tailBefore) << "the case should reach the tail";
        }
    }
}

// A 16 kHz render end: the 192 flush frames arrive on top of that ms's audio and drain at 48 per
// ms; then the next 192 zero frames a 16 kHz capture stream takes are the tail it still had to
// see. A 48 kHz capture stream has no tail to count.
TEST(CaptureDelivery, RenderEndDrainsTheFlushAndCountsTheTail) {
    EngineFixture cable;
    auto* render = cable.AddStream(0, {16000, 2, SampleTypePcm16});
    auto* narrow = cable.AddStream(1, {16000, 1, SampleTypePcm16});
    auto* wide = cable.AddStream(2, {48000, 1, SampleTypePcm16});
    cable.FeedRender(render, cvtest::TestSignal(render->Format, 16 * 100, 11)); // ends with ms 99
    cable.Run(render);
    cable.Run(narrow);
    cable.Run(wide);

    cable.AdvanceMs(100);
    EXPECT_EQ(render->Statistics.FlushFrames, 192u);
    EXPECT_EQ(narrow->FifoFill, 192u);
    EXPECT_TRUE(narrow->FifoDrain);
    EXPECT_EQ(narrow->FifoTail, 192u);
    EXPECT_EQ(wide->FifoTail, 0u);

    cable.AdvanceMs(4); // ms 100-103 take the backlog
    EXPECT_EQ(narrow->FifoFill, 0u);
    EXPECT_EQ(narrow->Statistics.TailFramesConsumed, 0u);
    EXPECT_EQ(narrow->Statistics.CaptureDrainFrames, 0u);

    cable.AdvanceMs(6); // ms 104-109 run dry: 192 tail frames counted, then no more
    EXPECT_EQ(narrow->Statistics.TailFramesConsumed, 192u);
    EXPECT_EQ(narrow->FifoTail, 0u);
    EXPECT_EQ(narrow->Statistics.CaptureDrainFrames, 6u * 16);
    EXPECT_EQ(narrow->Statistics.CaptureUnderrunFrames, 0u);
    EXPECT_EQ(wide->Statistics.TailFramesConsumed, 0u);
    EXPECT_EQ(wide->Statistics.CaptureDrainFrames, 6u * 48);
    EXPECT_EQ(narrow->Statistics.CableFramesMoved, 110u * 48);
    EXPECT_EQ(narrow->Statistics.FifoFramesDiscarded, 0u);
}

TEST(CaptureDelivery, NewRenderRunDropsEveryCaptureBacklogAtTheNextTick) {
    EngineFixture cable;
    auto* render = cable.AddStream(0, {24000, 1, SampleTypeFloat32});
    auto* capture = cable.AddStream(1, {24000, 2, SampleTypePcm24});
    cable.FeedRender(render, cvtest::TestSignal(render->Format, 24 * 20, 4));
    cable.Run(render);
    cable.Run(capture);
    cable.AdvanceMs(22); // ends in ms 19; ms 20 and 21 took 96 of the 192 flush frames
    ASSERT_EQ(capture->FifoFill, 96u);
    ASSERT_EQ(capture->FifoTail, 192u);
    const ULONG64 resets = capture->Statistics.ConverterResets;

    cable.Stop(render);
    cable.Run(render);
    EXPECT_EQ(capture->FifoFill, 96u); // nothing happens before the tick
    cable.AdvanceMs(1);

    EXPECT_EQ(capture->Statistics.FifoFramesDiscarded, 96u + 192u);
    EXPECT_FALSE(capture->FifoDrain);
    EXPECT_EQ(capture->FifoTail, 0u);
    EXPECT_EQ(capture->Statistics.ConverterResets, resets + 1);
    EXPECT_EQ(capture->RenderRunSeen, cable.DeviceContext()->RenderRunCounter);
    // The new run's ms passes straight through (silence, as nothing was delivered for it).
    EXPECT_EQ(capture->FifoFill, 0u);
    EXPECT_EQ(capture->Statistics.CaptureUnderrunFrames, 0u);
}

TEST(CaptureDelivery, StopMidPacketCountsThePartialPacketOnce) {
    EngineFixture cable;
    auto* capture = cable.AddStream(1, {16000, 2, SampleTypeFloat32}, 2, 10);
    cable.Run(capture);
    cable.AdvanceMs(13);
    ASSERT_EQ(capture->FramesInPacket, 3u * 16);

    cable.Stop(capture); // the stop path discards the backlog
    EXPECT_EQ(capture->Statistics.PartialPacketFrames, 48u);
    cable.WithStateLock([&] { DiscardStreamBacklog(capture); });
    EXPECT_EQ(capture->Statistics.PartialPacketFrames, 48u);
    EXPECT_TRUE(capture->PartialPacketCounted);
}

} // namespace
