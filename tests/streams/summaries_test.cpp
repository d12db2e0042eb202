// What the stop path hands to the diagnostics: the slot summary of a stream that was running (four
// events under one summary number), the device summary from the last stop, and nothing from a stop
// that had nothing to report.
#include "stream_test_support.h"

namespace streamtest {
namespace {

using SummariesTest = CableTest;

// Keeps only the event numbers, in order, so that a whole sequence is checked by one assertion
// whose failure message shows the full list.
std::vector<uint16_t> Numbers(const std::vector<cvreport::TraceRecord>& events) {
    std::vector<uint16_t> numbers;
    for (const auto& event : events) {
        numbers.push_back(event.Number);
    }
    return numbers;
}

TEST_F(SummariesTest, StoppingARunningStreamEmitsItsSlotSummary) {
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    ACXSTREAM render = OpenRender();
    ACXSTREAM capture = OpenCapture(MonoFloatAt16k);
    AllocateAndPrepare(render, 2, 10);
    AllocateAndPrepare(capture, 2, 10);
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    cvsim::Clock::AdvanceMs(30);
    // Drains every event from open, allocate, prepare, run and 30 ms of timer work, so that the
    // next take holds only what the capture stop emits.
    TakeStreamEvents();

    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    // The fields compared below are read after the stop, so they must still equal the values the
    // summary carried when it was emitted.
    PCV_ADAPTIVE_STREAM context = Context(capture);
    auto events = TakeStreamEvents();
    ASSERT_EQ(Numbers(events), (std::vector<uint16_t>{11, 12, 13, 23}))
        << "no device summary: render still runs";
    // All four events share the same identity: summary number 1 as the device's first summary, the
    // capture stream's slot 1, its serial number and its presentation frames.
    for (const auto& event : events) {
        EXPECT_EQ(Value(event, "SummaryNumber"), 1u);
        EXPECT_EQ(Value(event, "Generation"), device->Generation);
        EXPECT_EQ(Value(event, "Slot"), 1u);
        EXPECT_EQ(Value(event, "SerialNumber"), context->SerialNumber);
        EXPECT_EQ(Value(event, "PresentationFrames"), context->PresentationFrames);
    }
    // Each event has its own fields: the format and capture frames in the first, completed packets
    // in the second, and run counts in the third.
    EXPECT_EQ(Value(events[0], "SampleRate"), 16000u);
    EXPECT_EQ(Value(events[0], "SampleType"), ULONG(SampleTypeFloat32));
    EXPECT_GT(context->Statistics.CaptureFramesWritten, 0u);
    EXPECT_EQ(Value(events[0], "CaptureFramesWritten"), context->Statistics.CaptureFramesWritten);
    EXPECT_EQ(Value(events[1], "CompletedPackets"), context->Statistics.CompletedPackets);
    EXPECT_EQ(Value(events[2], "RunCount"), 1u);
    EXPECT_EQ(Value(events[2], "StopsWhileRunning"), 1u);
    // The stop also stores the summary in the device's table, at the stream's slot index.
    EXPECT_TRUE(device->SlotSummaries[1].Valid);
    EXPECT_EQ(device->SlotSummaries[1].SerialNumber, context->SerialNumber);

    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
    // TakeAllEvents is used because the fifth event is filed under the device unit, which the
    // stream-unit default of TakeStreamEvents would drop.
    events = TakeAllEvents();
    ASSERT_EQ(Numbers(events), (std::vector<uint16_t>{11, 12, 13, 23, 11}))
        << "the last stop adds the device summary";
    EXPECT_EQ(events[4].Unit, CvTraceUnitDevice) << "filed under the device, whose engine it describes";
    // The render stop is the device's second summary, so it carries number 2 and render's slot 0.
    EXPECT_EQ(Value(events[0], "SummaryNumber"), 2u);
    EXPECT_EQ(Value(events[0], "Slot"), 0u);
    EXPECT_EQ(Value(events[4], "ProcessedMs"), device->ProcessedMs);
    EXPECT_EQ(Value(events[4], "TimerCallbacks"), device->TimerCallbacks);

    // A second pause of a paused stream succeeds but emits nothing and leaves SummarySequence at
    // 2.
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
    EXPECT_TRUE(TakeStreamEvents().empty()) << "a stream that is not running has nothing to report";
    EXPECT_EQ(device->SummarySequence, 2u);
}

// A stream that never ran records nothing at its stops; its cleanup records its slot summary
// without emitting it.
TEST_F(SummariesTest, StreamThatNeverRanEmitsNothing) {
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    ACXSTREAM capture = OpenCapture();
    AllocateAndPrepare(capture, 2, 10);
    const ULONG64 serial = Context(capture)->SerialNumber;
    TakeStreamEvents();
    // Pause and release alone produce no events, and slot 1 holds no valid summary yet.
    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    ASSERT_EQ(Release(capture), STATUS_SUCCESS);
    EXPECT_TRUE(TakeStreamEvents().empty());
    EXPECT_FALSE(device->SlotSummaries[1].Valid);

    // Close runs the cleanup, which emits 17, 18 and 21 and fills slot 1 with this stream's
    // serial; SummarySequence staying 0 shows no summary number was used.
    Close(capture);
    auto events = TakeStreamEvents();
    EXPECT_EQ(Numbers(events), (std::vector<uint16_t>{17, 18, 21}));
    EXPECT_TRUE(device->SlotSummaries[1].Valid);
    EXPECT_EQ(device->SlotSummaries[1].SerialNumber, serial);
    EXPECT_EQ(device->SummarySequence, 0u);
}

} // namespace
} // namespace streamtest
