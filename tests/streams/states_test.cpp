// Stream states: the transition table, the engine timer started by the first run and stopped by the
// last stop, joining at the next whole engine millisecond, a capture stream resumed mid-packet,
// release and re-prepare, cleanup with packets still allocated, and destroy at DISPATCH_LEVEL.
#include "stream_test_support.h"

#include <algorithm>

namespace streamtest {
namespace {

using StatesTest = CableTest;

// States as StateOf derives them from the stream's flags; Detached means the device's hardware was
// released under the stream.
enum class State { Attached, Allocated, Prepared, Running, Detached };
enum class Call { Prepare, Run, Pause, Release, FreePackets, AllocatePackets };

// The name arrays index by the enum's integer value, so their order must match the enum
// declarations exactly.
const char* Name(State state) {
    static const char* names[] = {"Attached", "Allocated", "Prepared", "Running", "Detached"};
    return names[static_cast<int>(state)];
}

const char* Name(Call call) {
    static const char* names[] = {"Prepare", "Run", "Pause", "Release", "FreePackets", "AllocatePackets"};
    return names[static_cast<int>(call)];
}

// Flags are checked in priority order: a stream that lost Attached reports Detached whatever else
// is set, Running wins over Prepared, and only then does the packet table split Allocated from
// Attached.
State StateOf(PCV_ADAPTIVE_STREAM stream) {
    if (!stream->Attached) {
        return State::Detached;
    }
    if (stream->Running) {
        return State::Running;
    }
    if (stream->Prepared) {
        return State::Prepared;
    }
    return stream->PacketTable != nullptr ? State::Allocated : State::Attached;
}

// Each row builds a fresh capture stream up to its From state, applies one call, and checks the
// returned status, the resulting state and the side effects on counters, the CaptureFifo and the
// engine timer.
TEST_F(StatesTest, TransitionTable) {
    struct Row {
        State From;
        Call Action;
        NTSTATUS Expected;
        State To;
    };
    const NTSTATUS ok = STATUS_SUCCESS;
    const NTSTATUS bad = STATUS_INVALID_DEVICE_STATE;
    // Repeated Prepare or Run succeed and keep the state; Pause and Release below their level
    // succeed as no-ops; FreePackets drops any allocated state to Attached; a Detached stream
    // refuses Prepare, Run and AllocatePackets but accepts the stopping calls.
    const Row rows[] = {
        {State::Attached, Call::Prepare, bad, State::Attached},
        {State::Allocated, Call::Prepare, ok, State::Prepared},
        {State::Prepared, Call::Prepare, ok, State::Prepared},
        {State::Running, Call::Prepare, ok, State::Running},
        {State::Attached, Call::Run, bad, State::Attached},
        {State::Allocated, Call::Run, bad, State::Allocated},
        {State::Prepared, Call::Run, ok, State::Running},
        {State::Running, Call::Run, ok, State::Running},
        {State::Attached, Call::Pause, ok, State::Attached},
        {State::Allocated, Call::Pause, ok, State::Allocated},
        {State::Prepared, Call::Pause, ok, State::Prepared},
        {State::Running, Call::Pause, ok, State::Prepared},
        {State::Attached, Call::Release, ok, State::Attached},
        {State::Allocated, Call::Release, ok, State::Allocated},
        {State::Prepared, Call::Release, ok, State::Allocated},
        {State::Running, Call::Release, ok, State::Allocated},
        {State::Allocated, Call::FreePackets, ok, State::Attached},
        {State::Prepared, Call::FreePackets, ok, State::Attached},
        {State::Running, Call::FreePackets, ok, State::Attached},
        {State::Detached, Call::Prepare, bad, State::Detached},
        {State::Detached, Call::Run, bad, State::Detached},
        {State::Detached, Call::AllocatePackets, bad, State::Detached},
        {State::Detached, Call::Pause, ok, State::Detached},
        {State::Detached, Call::Release, ok, State::Detached},
        {State::Detached, Call::FreePackets, ok, State::Detached},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(Name(row.From)) + " " + Name(row.Action));
        ACXSTREAM stream = OpenCapture();
        PCV_ADAPTIVE_STREAM context = Context(stream);
        // Every start but Attached gets packets. The one exception is Detached with
        // AllocatePackets, so that the allocation under test is the stream's first one.
        const bool withPackets = row.From != State::Attached &&
                                 !(row.From == State::Detached && row.Action == Call::AllocatePackets);
        if (withPackets) {
            ASSERT_EQ(Allocate(stream, 2, 1920), STATUS_SUCCESS);
        }
        // The other Detached rows are prepared and run before the hardware release, so the release
        // has to tear down a running stream.
        if (row.From == State::Prepared || row.From == State::Running ||
            (row.From == State::Detached && withPackets)) {
            ASSERT_EQ(Prepare(stream), STATUS_SUCCESS);
        }
        if (row.From == State::Running || (row.From == State::Detached && withPackets)) {
            ASSERT_EQ(Run(stream), STATUS_SUCCESS);
            // Moving the clock lets the engine timer fire, so counters have moved before the call
            // and the later no-reset check compares real values.
            cvsim::Clock::AdvanceMs(3);
        }
        // Releasing the device's hardware clears the stream's Attached flag, which StateOf reports
        // as Detached.
        if (row.From == State::Detached) {
            ASSERT_EQ(ReleaseHardware(), STATUS_SUCCESS);
        }
        // Guards the setup itself: a row whose From state was not reached would otherwise test the
        // wrong transition.
        ASSERT_EQ(StateOf(context), row.From);
        // Snapshots taken just before the call, for the check that a repeated Prepare or Run
        // resets nothing.
        const ULONG64 framesBefore = context->FramesProcessed;
        const ULONG64 runsBefore = context->Statistics.RunCount;

        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (row.Action) {
            case Call::Prepare:
                status = Prepare(stream);
                break;
            case Call::Run:
                status = Run(stream);
                break;
            case Call::Pause:
                status = Pause(stream);
                break;
            case Call::Release:
                status = Release(stream);
                break;
            case Call::FreePackets:
                // FreePackets has no status; it checks the framework's result itself, so the row's
                // status is set to success by hand.
                FreePackets(stream);
                status = STATUS_SUCCESS;
                break;
            case Call::AllocatePackets:
                status = Allocate(stream, 2, 1920);
                break;
        }
        EXPECT_EQ(status, row.Expected) << StatusName(status);
        EXPECT_EQ(StateOf(context), row.To);
        // This covers same-state Prepare and Run, including the rejected Detached ones, e.g.
        // Running with Run: FramesProcessed and RunCount must equal their snapshots.
        if (row.From == row.To && (row.Action == Call::Prepare || row.Action == Call::Run)) {
            EXPECT_EQ(context->FramesProcessed, framesBefore) << "a repeated call resets nothing";
            EXPECT_EQ(context->Statistics.RunCount, runsBefore);
        }
        // The CaptureFifo exists exactly while the stream is prepared or running, and Release or a
        // hardware release frees it.
        if (row.To == State::Prepared || row.To == State::Running) {
            EXPECT_NE(context->CaptureFifoBuffer, nullptr);
        }
        if (row.Action == Call::Release || row.From == State::Detached) {
            EXPECT_EQ(context->CaptureFifoBuffer, nullptr);
        }
        // Stopping may stay set only on a stream left Detached.
        EXPECT_FALSE(context->Stopping && row.To != State::Detached)
            << "a finished stop leaves Stopping clear";
        // Each row has one stream, so the device timer must run exactly when that stream ends
        // Running.
        EXPECT_EQ(DeviceContext()->TimerRunning, row.To == State::Running);
        Close(stream);
        // The hardware is prepared again so the next row can open a stream on an attached device.
        if (row.From == State::Detached) {
            ASSERT_EQ(PrepareHardware(), STATUS_SUCCESS);
        }
    }
}

// The first run starts the engine timer 1 ms out and sets the origin; later runs join at the next
// whole engine millisecond without touching the engine's timeline; the timer stops only with the
// last running stream, and only that stop emits the device summary.
TEST_F(StatesTest, FirstRunStartsTheTimerAndTheLastStopStopsIt) {
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    ACXSTREAM render = OpenRender();
    ACXSTREAM early = OpenCapture();
    ACXSTREAM late = OpenCapture();
    for (ACXSTREAM stream : {render, early, late}) {
        AllocateAndPrepare(stream, 2, 10);
    }
    // A fresh capture stream without packets is refused, and the refusal must not start the engine
    // timer.
    EXPECT_EQ(Run(OpenCapture()), STATUS_INVALID_DEVICE_STATE) << "no packets: no timer";
    EXPECT_FALSE(device->TimerRunning);
    EXPECT_TRUE(cvsim::Clock::TimerStarts(device->EngineTimer).empty());

    // The counter moves in 100 ns units (25000 is 2.5 ms below), so the origin is taken half a
    // millisecond into the run.
    cvsim::Clock::Advance(5000);
    const LONGLONG origin = cvsim::Clock::Counter();
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    auto starts = cvsim::Clock::TimerStarts(device->EngineTimer);
    ASSERT_EQ(starts.size(), 1u);
    // A negative due time is relative in 100 ns units: -10000 asks for the first tick 1 ms after
    // the call.
    EXPECT_EQ(starts[0].DueTime, -10000);
    EXPECT_EQ(starts[0].CounterAtCall, origin);
    EXPECT_EQ(device->TickOriginQpc, ULONG64(origin));
    EXPECT_EQ(device->ProcessedMs, 0u);
    EXPECT_EQ(Context(render)->StartMs, 0u);
    EXPECT_TRUE(device->TimerRunning);

    cvsim::Clock::AdvanceTo(origin + 25000); // 2.5 ms: engine ms 0 and 1 are done
    ASSERT_EQ(Run(early), STATUS_SUCCESS);
    // 25000 / 10000 = 2.5 ms: engine ms 2 has begun, so the join is rounded up to ms 3.
    EXPECT_EQ(Context(early)->StartMs, 3u) << "a begun millisecond counts whole";
    cvsim::Clock::AdvanceTo(origin + 40000); // exactly 4 ms
    ASSERT_EQ(Run(late), STATUS_SUCCESS);
    // At exactly 40000 no millisecond has begun past the boundary, so the join is ms 4, not ms 5.
    EXPECT_EQ(Context(late)->StartMs, 4u);
    EXPECT_EQ(device->TickOriginQpc, ULONG64(origin)) << "joining leaves the timeline alone";
    EXPECT_EQ(device->ProcessedMs, 4u);

    // Brings the timeline to 10 ms, the ProcessedMs the summary must report.
    cvsim::Clock::AdvanceMs(6);
    TakeStreamEvents();
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
    ASSERT_EQ(Pause(early), STATUS_SUCCESS);
    EXPECT_TRUE(device->TimerRunning);
    EXPECT_TRUE(cvsim::Clock::IsTimerPending(device->EngineTimer));
    // Event 11 of the device unit is the summary, and it is absent while the late stream still
    // runs.
    EXPECT_TRUE(WithNumber(TakeStreamEvents(CvTraceUnitDevice), 11).empty());

    ASSERT_EQ(Pause(late), STATUS_SUCCESS);
    EXPECT_FALSE(device->TimerRunning);
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(device->EngineTimer));
    auto summary = WithNumber(TakeStreamEvents(CvTraceUnitDevice), 11);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Value(summary[0], "ProcessedMs"), 10u);
    EXPECT_EQ(Value(summary[0], "TickOriginQpc"), ULONG64(origin));

    // After the last stop the timer fires no more, so 20 ms later the firing count is unchanged.
    const size_t firings = cvsim::Clock::TimerFirings(device->EngineTimer).size();
    cvsim::Clock::AdvanceMs(20);
    EXPECT_EQ(cvsim::Clock::TimerFirings(device->EngineTimer).size(), firings) << "the engine rests";
    EXPECT_EQ(Pause(late), STATUS_SUCCESS);
    EXPECT_TRUE(WithNumber(TakeStreamEvents(CvTraceUnitDevice), 11).empty())
        << "a stop of a stream that was not running";

    // A run after the engine went idle starts a new timeline: origin at the current counter,
    // counters at zero, and the stream starting at ms 0.
    cvsim::Clock::Advance(3333);
    ASSERT_EQ(Run(early), STATUS_SUCCESS);
    EXPECT_EQ(device->TickOriginQpc, ULONG64(cvsim::Clock::Counter())) << "a new timeline";
    EXPECT_EQ(device->ProcessedMs, 0u);
    EXPECT_EQ(device->TimerCallbacks, 0u);
    EXPECT_EQ(Context(early)->StartMs, 0u);
}

// A capture stream stopped inside a packet resumes at the start of the next one: the interrupted
// packet counts as finished, the buffers hold no stale audio, and the CaptureFifo starts empty.
TEST_F(StatesTest, CaptureResumedMidPacketPadsThePacket) {
    ACXSTREAM capture = OpenCapture();
    AllocateAndPrepare(capture, 2, 10);
    PCV_ADAPTIVE_STREAM context = Context(capture);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    // Ten-millisecond packets hold 480 frames here, so 15 ms leaves packet 1 holding 240 of them.
    cvsim::Clock::AdvanceMs(15); // engine ms 0 to 14: packet 0 done, 240 frames of packet 1
    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    ASSERT_EQ(context->PacketsCompleted, 1u);
    ASSERT_EQ(context->FramesInPacket, 240u);
    EXPECT_EQ(context->Statistics.PartialPacketFrames, 240u) << "counted once by the stop";

    for (ULONG i = 0; i < 2; ++i) {
        // Marks every packet byte, so any byte the resume leaves untouched shows as stale audio.
        std::fill_n(context->PacketBuffers[i], context->PacketBufferSizes[i], UCHAR{0x77});
    }
    WithStateLock([&] { context->FifoFill = 100; }); // a backlog the run must drop and count
    const ULONG64 discarded = context->Statistics.FifoFramesDiscarded;
    // Time spent paused must not count: the positions below depend only on the two packets.
    cvsim::Clock::AdvanceMs(7);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);

    EXPECT_EQ(context->PacketsCompleted, 2u);
    EXPECT_EQ(context->FramesInPacket, 0u);
    // The interrupted packet counts as whole: 480 + 480 = 960 frames, not 480 + 240.
    EXPECT_EQ(context->FramesProcessed, 960u);
    EXPECT_EQ(context->PresentationFrames, 960u);
    EXPECT_EQ(context->CurrentPacket, 2u);
    // The 240 frames packet 1 lacked (480 - 240) are the padded frames.
    EXPECT_EQ(context->Statistics.PartialPacketFramesPadded, 240u);
    EXPECT_EQ(context->Statistics.FifoFramesDiscarded, discarded + 100);
    EXPECT_EQ(context->FifoFill, 0u);
    EXPECT_EQ(context->LastCapturePacket, NoPacketNumber);
    EXPECT_FALSE(context->CapturePacketAvailable);
    EXPECT_EQ(context->Statistics.RunCount, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        const UCHAR* buffer = context->PacketBuffers[i];
        // No marked byte survives in either buffer after the resume.
        EXPECT_EQ(std::count(buffer, buffer + context->PacketBufferSizes[i], 0x77), 0) << "buffer " << i;
    }
}

// Release frees the CaptureFifo and leaves the stream unprepared until a new prepare, which brings
// a new CaptureFifo and starts positions and counters afresh.
TEST_F(StatesTest, ReleaseFreesTheFifoAndPrepareStartsAfresh) {
    ACXSTREAM capture = OpenCapture();
    AllocateAndPrepare(capture, 2, 10);
    PCV_ADAPTIVE_STREAM context = Context(capture);
    EXPECT_NE(context->CaptureFifoBuffer, nullptr);
    // Four tagged allocations: two packet buffers, the packet table and the CaptureFifo; after
    // Release only the first three remain.
    EXPECT_EQ(BufferAllocations(), 4u);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    cvsim::Clock::AdvanceMs(25);
    ASSERT_EQ(Release(capture), STATUS_SUCCESS);
    EXPECT_EQ(context->CaptureFifoBuffer, nullptr);
    EXPECT_EQ(BufferAllocations(), 3u);
    EXPECT_FALSE(context->Prepared);
    EXPECT_NE(context->PacketTable, nullptr) << "the packets stay";
    // With the packets kept but the stream unprepared, Run is refused until a new Prepare.
    EXPECT_EQ(Run(capture), STATUS_INVALID_DEVICE_STATE);

    ASSERT_EQ(Prepare(capture), STATUS_SUCCESS);
    EXPECT_NE(context->CaptureFifoBuffer, nullptr);
    // The new prepare zeroes positions and statistics, including RunCount from the earlier run.
    EXPECT_EQ(context->FramesProcessed, 0u);
    EXPECT_EQ(context->PacketsCompleted, 0u);
    EXPECT_EQ(context->Statistics.RunCount, 0u);
    EXPECT_EQ(context->Statistics.CaptureFramesWritten, 0u);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
}

// The FIFO allocation of prepare is its only fallible step: its failure leaves the stream unprepared.
TEST_F(StatesTest, PrepareWithoutMemoryForTheFifo) {
    ACXSTREAM capture = OpenCapture();
    ASSERT_EQ(Allocate(capture, 2, 1920), STATUS_SUCCESS);
    // The packets are already allocated, so the next pool allocation is the prepare's CaptureFifo.
    cvsim::Faults::FailNth("ExAllocatePool2", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Prepare(capture), STATUS_INSUFFICIENT_RESOURCES);
    cvsim::Faults::Clear();
    EXPECT_FALSE(Context(capture)->Prepared);
    EXPECT_EQ(Context(capture)->CaptureFifoBuffer, nullptr);
    EXPECT_EQ(Run(capture), STATUS_INVALID_DEVICE_STATE);
    // Once memory is available again, the same stream prepares without further setup.
    EXPECT_EQ(Prepare(capture), STATUS_SUCCESS);
}

// The audio stack deletes a stream whose packets it never freed: cleanup reports them and leaves
// them alone (they are the stack's to free), and the slot is free at once.
TEST_F(StatesTest, CleanupWithPacketsStillAllocated) {
    ACXSTREAM capture = OpenCapture();
    AllocateAndPrepare(capture, 2, 10);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    cvsim::Clock::AdvanceMs(3);
    PCV_ADAPTIVE_STREAM context = Context(capture);
    const ULONG64 serial = context->SerialNumber;
    // Copies of the packet entries, table and buffer pointers are taken before the delete frees
    // the context, so the test can free them at the end.
    ACX_RTPACKET packets[2];
    std::copy_n(context->PacketTable, 2, packets);
    PACX_RTPACKET table = context->PacketTable;
    PUCHAR buffers[2] = {context->PacketBuffers[0], context->PacketBuffers[1]};
    TakeStreamEvents();

    ASSERT_EQ(cvsim::acx::DeleteStream(capture), STATUS_SUCCESS);
    auto events = TakeStreamEvents();
    // Stream event 20 reports the packets left behind, and event 21 is the destroy record.
    auto reported = WithNumber(events, 20);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(Value(reported[0], "SerialNumber"), serial);
    EXPECT_EQ(Value(reported[0], "PacketTable"), reinterpret_cast<uintptr_t>(table));
    auto destroyed = WithNumber(events, 21);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(Value(destroyed[0], "PacketTable"), reinterpret_cast<uintptr_t>(table));
    EXPECT_EQ(Value(destroyed[0], "PacketCount"), 2u);
    EXPECT_EQ(Value(destroyed[0], "PacketBufferSize1"), 4096u);
    EXPECT_EQ(BufferAllocations(), 3u) << "packets left allocated, the CaptureFifo freed";
    // The deleted stream's slot is cleared at once, and the next capture stream takes the same
    // slot.
    EXPECT_EQ(DeviceContext()->Slots[1], nullptr);
    EXPECT_FALSE(DeviceContext()->TimerRunning);

    ACXSTREAM next = OpenCapture();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Context(next)->Slot, 1u);

    // What the stack still owes: its packets.
    for (int i = 0; i < 2; ++i) {
        IoFreeMdl(packets[i].RtPacketBuffer.u.MdlType.Mdl);
        ExFreePoolWithTag(buffers[i], CvBufferPoolTag);
    }
    ExFreePoolWithTag(table, CvBufferPoolTag);
}

// When an engine tick holds the last reference, the stream (a passive-level object) is destroyed
// after the tick, on the framework's passive worker: dropping the last reference at DISPATCH_LEVEL
// runs nothing, the next passive work runs the destroy at PASSIVE_LEVEL.
TEST_F(StatesTest, DestroyOfTheLastTickReferenceWaitsForPassiveLevel) {
    ACXSTREAM capture = OpenCapture();
    const ULONG64 serial = Context(capture)->SerialNumber;
    // The extra reference keeps the stream object alive after Close deletes it from the stack's
    // side.
    WdfObjectReference(capture); // the engine's hold of one tick
    Close(capture);
    // Discards the events of the close, so the next read sees only what the dereference caused.
    session_.TakeEvents();
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDereference(capture); });
    auto isDestroy = [](const cvreport::TraceRecord& decoded) {
        return decoded.Unit == CvTraceUnitStream && decoded.Number == 21;
    };
    for (const auto& event : session_.TakeEvents()) {
        EXPECT_FALSE(isDestroy(cvreport::DecodeTraceRecord(event))) << "destroyed at DISPATCH_LEVEL";
    }
    // Advancing by zero moves no time but runs the queued passive work.
    cvsim::Clock::Advance(0); // the passive worker runs when the clock moves
    int destroyed = 0;
    for (const auto& event : session_.TakeEvents()) {
        cvreport::TraceRecord decoded = cvreport::DecodeTraceRecord(event);
        if (isDestroy(decoded)) {
            ++destroyed;
            EXPECT_EQ(event.Irql, PASSIVE_LEVEL);
            EXPECT_EQ(Value(decoded, "SerialNumber"), serial);
            EXPECT_EQ(Value(decoded, "HoldsDeviceReference"), 1u);
        }
    }
    EXPECT_EQ(destroyed, 1);
}

} // namespace
} // namespace streamtest
