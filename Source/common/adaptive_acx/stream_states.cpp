// The stream state callbacks (prepare, run, pause, release) and the common stop path. The first
// running stream starts the engine timer; a later one joins at the next whole engine millisecond;
// the stop that leaves no stream running stops the timer. Every stop waits until no engine tick
// holds the stream, so that the callers may touch the buffers and the engine fields afterwards.
#include "cv_engine.h"
#include "cv_streams.h"
#include "stream_locking.h"

#include "builds/build_identity.h"
#include "diagnostics/cv_diagnostics.h"
#include "dsp/rate_converters.h"

namespace {

// Engine milliseconds from the origin to Counter, a started millisecond counted whole, so that a
// joining stream never takes part in a millisecond that had begun before it ran.
ULONG64 ElapsedMsRoundedUp(ULONG64 Elapsed, ULONG64 Frequency) {
    ULONG64 remainderMs = (Elapsed % Frequency) * 1000;
    ULONG64 ms = (Elapsed / Frequency) * 1000 + remainderMs / Frequency;
    return (remainderMs % Frequency != 0) ? ms + 1 : ms;
}

// ControlMutex held, StateLock not held; the stream is not running, so the engine does not touch
// these fields. The CaptureFifo starts empty, and a packet interrupted by the last stop counts as
// finished so that the stream resumes on a packet boundary.
VOID ResetCaptureForRun(PCV_ADAPTIVE_STREAM Stream) {
    CaptureFifoReset(Stream);
    ReinitCaptureConverter(Stream);
    for (ULONG i = 0; i < Stream->PacketCount; ++i) {
        RtlZeroMemory(Stream->PacketBuffers[i], Stream->PacketBufferSizes[i]);
    }
    if (Stream->FramesInPacket != 0) {
        ULONG missing = Stream->FramesPerPacket - Stream->FramesInPacket;
        Stream->FramesInPacket = 0;
        Stream->Statistics.PartialPacketFramesPadded += missing;
        Stream->FramesProcessed += missing;
        Stream->PacketsCompleted += 1;
        Stream->PartialPacketCounted = 0;
    }
}

// ControlMutex held, StateLock not held.
NTSTATUS PrepareLocked(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    StreamStateView state = ReadStreamState(Stream);
    if (!state.Attached || state.Stopping || state.DeviceStopping || Stream->PacketTable == nullptr ||
        Stream->FramesPerPacket == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (state.Prepared) {
        return STATUS_SUCCESS;
    }
    if (IsCaptureSlot(Stream->Slot) && Stream->CaptureFifoBuffer == nullptr) {
        CableFrame* fifo =
            (CableFrame*)ExAllocatePool2(POOL_FLAG_NON_PAGED, CaptureFifoBytes, CvBufferPoolTag);
        if (fifo == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(fifo, CaptureFifoBytes);
        Stream->CaptureFifoBuffer = fifo;
    }

    KIRQL irql = AcquireStateLock(device);
    ULONG64 now = (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;
    Stream->FramesProcessed = 0;
    Stream->PresentationFrames = 0;
    Stream->PresentationQpc = now;
    Stream->LastUpdateQpc = now;
    Stream->LastCapturePacketRead = NoPacketNumber;
    Stream->LastCapturePacket = NoPacketNumber;
    Stream->FramesInPacket = 0;
    Stream->CurrentPacket = 0;
    Stream->PacketsCompleted = 0;
    Stream->CapturePacketRead = 0;
    Stream->PartialPacketCounted = 0;
    Stream->PacketInProgress = 0;
    Stream->CurrentPacketStarted = 0;
    Stream->CapturePacketAvailable = 0;
    // Both directions are initialised: a converter of the other direction is never stepped, and an
    // initialised one keeps the summaries of either slot kind meaningful.
    (void)InitRenderConverter(&Stream->RenderConverter, &Stream->Format);
    (void)InitCaptureConverter(&Stream->CaptureConverter, &Stream->Format);
    RtlZeroMemory(&Stream->Statistics, sizeof(Stream->Statistics));
    ClearRenderSnapshots(Stream);
    Stream->Prepared = 1;
    ReleaseStateLock(device, irql);
    return STATUS_SUCCESS;
}

// ControlMutex held, StateLock not held.
NTSTATUS RunLocked(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    BOOLEAN capture = IsCaptureSlot(Stream->Slot);
    StreamStateView state = ReadStreamState(Stream);
    if (!state.Attached || !state.DeviceActive || state.DeviceStopping || !state.Prepared ||
        Stream->PacketTable == nullptr || state.Stopping ||
        (capture && Stream->CaptureFifoBuffer == nullptr)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (state.Running) {
        return STATUS_SUCCESS;
    }
    if (capture) {
        ResetCaptureForRun(Stream);
    }

    KIRQL irql = AcquireStateLock(device);
    if (!capture) {
        device->RenderRunCounter += 1;
    }
    Stream->RenderRunSeen = device->RenderRunCounter;
    Stream->Statistics.RunCount += 1;
    Stream->Running = 1;
    ULONG64 now = (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;
    Stream->LastUpdateQpc = now;
    Stream->PresentationQpc = now;
    Stream->PresentationFrames = Stream->FramesProcessed;
    Stream->CurrentPacket = Stream->PacketsCompleted;
    Stream->PacketInProgress = 0;
    Stream->CurrentPacketStarted = 0;
    if (capture) {
        Stream->LastCapturePacketQpc = 0;
        Stream->LastCapturePacketRead = NoPacketNumber;
        Stream->LastCapturePacket = NoPacketNumber;
        Stream->CapturePacketAvailable = 0;
        Stream->CapturePacketRead = 0;
    }
    if (!device->TimerRunning) {
        device->TickOriginQpc = now;
        device->ProcessedMs = 0;
        device->TimerCallbacks = 0;
        device->SkippedMs = 0;
        device->LongestCallbackQpc = 0;
        device->MostMsDue = 0;
        device->CatchUpMs = 0;
        Stream->StartMs = 0;
        device->TimerRunning = 1;
        // From here on the timer callback re-arms itself while a stream runs.
        (void)WdfTimerStart(device->EngineTimer, FirstTickDueTime);
    } else {
        ULONG64 startMs = ElapsedMsRoundedUp(now - device->TickOriginQpc, device->QpcFrequency);
        Stream->StartMs = startMs < device->ProcessedMs ? device->ProcessedMs : startMs;
    }
    ReleaseStateLock(device, irql);
    return STATUS_SUCCESS;
}

// ControlMutex held, StateLock not held. A stream no slot can reach: only the engine's last hold
// has to end. The flags still change under StateLock because the client callbacks read them.
VOID StopDetachedStream(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    WaitForStreamIdle(Stream);
    KIRQL irql = AcquireStateLock(device);
    DiscardStreamBacklog(Stream);
    Stream->Running = 0;
    Stream->Stopping = 1;
    Stream->RenderPacketSet[0] = 0;
    Stream->RenderPacketSet[1] = 0;
    ClearRenderSnapshots(Stream);
    ReleaseStateLock(device, irql);
}

} // namespace

// PASSIVE_LEVEL; takes ControlMutex, then StateLock inside it.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamPrepareHardware(ACXSTREAM Stream) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    NTSTATUS status = PrepareLocked(context);
    ReleaseControlMutex(device);
    return status;
}

// PASSIVE_LEVEL; takes ControlMutex, then StateLock inside it.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamRun(ACXSTREAM Stream) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    NTSTATUS status = RunLocked(context);
    ReleaseControlMutex(device);
    return status;
}

// PASSIVE_LEVEL; takes ControlMutex. Always succeeds.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamPause(ACXSTREAM Stream) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    StopStream(context);
    ReleaseControlMutex(device);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; takes ControlMutex. Always succeeds; the packets stay allocated.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamReleaseHardware(ACXSTREAM Stream) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    StopStream(context);
    KIRQL irql = AcquireStateLock(device);
    context->Prepared = 0;
    ReleaseStateLock(device, irql);
    if (context->CaptureFifoBuffer != nullptr) {
        ExFreePoolWithTag(context->CaptureFifoBuffer, CvBufferPoolTag);
        context->CaptureFifoBuffer = nullptr;
    }
    ReleaseControlMutex(device);
    return STATUS_SUCCESS;
}

// ControlMutex held by the caller, StateLock not held; PASSIVE_LEVEL. Never fails.
VOID StopStream(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    if (!ReadStreamState(Stream).Attached) {
        StopDetachedStream(Stream);
        return;
    }

    // Withdraw the stream from the engine: no later snapshot takes a stream that is not running.
    BOOLEAN wasRunning;
    BOOLEAN stoppedLast = TRUE;
    KIRQL irql = AcquireStateLock(device);
    wasRunning = Stream->Running;
    Stream->Running = 0;
    Stream->Stopping = 1;
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        if (device->Slots[slot] != nullptr && device->Slots[slot]->Running) {
            stoppedLast = FALSE;
        }
    }
    if (stoppedLast) {
        device->TimerRunning = 0;
    }
    ReleaseStateLock(device, irql);

    if (stoppedLast) {
        // A callback in progress sees TimerRunning clear and does not re-arm.
        (void)WdfTimerStop(device->EngineTimer, TRUE);
    }
    WaitForStreamIdle(Stream);

    // No engine tick holds the stream from here on.
    SlotSummary summary{};
    BOOLEAN summaryTaken = FALSE;
    irql = AcquireStateLock(device);
    if (wasRunning) {
        Stream->Statistics.StopsWhileRunning += 1;
    }
    if (wasRunning || Stream->FifoFill != 0 || Stream->FifoTail != 0) {
        DiscardStreamBacklog(Stream);
        RecordSlotSummary(Stream);
        summary = device->SlotSummaries[Stream->Slot];
        summaryTaken = TRUE;
    }
    Stream->RenderPacketSet[0] = 0;
    Stream->RenderPacketSet[1] = 0;
    ClearRenderSnapshots(Stream);
    Stream->EosPending = 0;
    Stream->RenderFlushed = 0;
    Stream->PacketInProgress = 0;
    Stream->CurrentPacketStarted = 0;
    Stream->Stopping = device->Stopping;
    ReleaseStateLock(device, irql);

    if (IsCaptureSlot(Stream->Slot)) {
        ReinitCaptureConverter(Stream);
    } else {
        ReinitRenderConverter(Stream);
        // A loop buffer left as it was would be heard again at the next run.
        if (Stream->PacketCount == 1 && Stream->PacketBuffers[0] != nullptr) {
            RtlZeroMemory(Stream->PacketBuffers[0], Stream->PacketBufferSizes[0]);
        }
    }
    if (summaryTaken && summary.Valid) {
        TraceSlotSummary(device, &summary);
    }
    if (stoppedLast && wasRunning) {
        TraceDeviceSummary(device);
    }
}
