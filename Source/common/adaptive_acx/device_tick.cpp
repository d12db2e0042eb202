// The engine timer callback: works out which engine milliseconds are due, holds the running
// streams for the length of the callback, runs at most four EngineTicks, lets the streams skip
// the rest, and re-arms the one-shot timer for the next boundary of the engine timeline.
#include "cv_engine.h"
#include "diagnostics/cv_diagnostics.h"

typedef PCV_ADAPTIVE_STREAM SlotSnapshot[StreamSlotCount];

// DISPATCH_LEVEL, StateLock held. Takes every stream that is running and not stopping: the
// framework reference keeps the object alive and InFlightCount lets the stop path wait for us.
static VOID HoldRunningStreams(PCV_ADAPTIVE_DEVICE Device, SlotSnapshot Held) {
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM stream = Device->Slots[slot];
        Held[slot] = nullptr;
        if (stream == nullptr || !stream->Running || stream->Stopping) {
            continue;
        }
        WdfObjectReferenceActual(stream->Stream, nullptr, __LINE__, __FILE__);
        if (InterlockedIncrement(&stream->InFlightCount) == 1) {
            KeClearEvent(&stream->IdleEvent);
        }
        Held[slot] = stream;
    }
}

// DISPATCH_LEVEL, StateLock not held. The dereference may run the stream's destroy callback, so
// nothing of a stream is touched after its reference is dropped.
static VOID ReleaseHeldStreams(SlotSnapshot Held) {
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM stream = Held[slot];
        if (stream == nullptr) {
            continue;
        }
        Held[slot] = nullptr;
        ACXSTREAM object = stream->Stream;
        if (InterlockedDecrement(&stream->InFlightCount) == 0) {
            KeSetEvent(&stream->IdleEvent, 0, FALSE);
        }
        WdfObjectDereferenceActual(object, nullptr, __LINE__, __FILE__);
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream.
static VOID NotifyPacketComplete(PCV_ADAPTIVE_STREAM Stream, ULONG PacketNumber, ULONG64 CompletionQpc) {
    NTSTATUS status = AcxRtStreamNotifyPacketComplete(Stream->Stream, PacketNumber, CompletionQpc);
    if (!NT_SUCCESS(status)) {
        Stream->Statistics.NotifyFailures += 1;
    }
}

// StateLock held.
static VOID PublishStreamPositionLocked(PCV_ADAPTIVE_STREAM Stream) {
    Stream->PresentationFrames = Stream->FramesProcessed;
    Stream->PresentationQpc = Stream->LastUpdateQpc;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds every stream in Held. One engine ms: render
// first, so that what is rendered in ms i reaches the capture packets of the same ms.
static VOID EngineTick(PCV_ADAPTIVE_DEVICE Device, const SlotSnapshot Held, ULONG64 EngineMs,
                       ULONG64 RunValue) {
    ULONG64 tickQpc = TickQpc(Device, EngineMs);
    PacketCompletion completions[StreamSlotCount];
    SlotSnapshot takingPart;
    RtlZeroMemory(completions, sizeof(completions));
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM stream = Held[slot];
        takingPart[slot] = (stream != nullptr && stream->StartMs <= EngineMs) ? stream : nullptr;
    }

    BOOLEAN renderEnded = FALSE;
    ULONG staged = 0;
    PCV_ADAPTIVE_STREAM render = takingPart[RenderSlot];
    if (render != nullptr) {
        staged = RenderIntakeTick(render, tickQpc, &completions[RenderSlot], &renderEnded);
        NT_ASSERT(staged <= RenderStageFrames);
    }

    BOOLEAN capturePresent = FALSE;
    for (ULONG slot = RenderSlot + 1; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM capture = takingPart[slot];
        if (capture == nullptr) {
            continue;
        }
        capturePresent = TRUE;
        if (capture->RenderRunSeen != RunValue) {
            // A new render run: whatever this stream still holds belongs to the old one.
            CaptureFifoReset(capture);
            ReinitCaptureConverter(capture);
            capture->RenderRunSeen = RunValue;
        }
        CaptureFifoPushFrames(capture, Device->RenderStage, staged);
        if (renderEnded) {
            CaptureFifoMarkRenderEnd(capture);
        }
    }
    if (!capturePresent && render != nullptr) {
        render->Statistics.RenderFramesUnheard += staged;
    }

    for (ULONG slot = RenderSlot + 1; slot < StreamSlotCount; ++slot) {
        if (takingPart[slot] != nullptr) {
            CaptureDeliveryTick(takingPart[slot], tickQpc, &completions[slot]);
        }
    }
    // Every stream's position of this ms, published together in one hold of the lock.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Device->StateLock);
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        if (takingPart[slot] != nullptr) {
            PublishStreamPositionLocked(takingPart[slot]);
        }
    }
    KeReleaseSpinLock(&Device->StateLock, irql);
    // The audio stack is told only once every stream's audio of the ms has moved and its
    // position is published.
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        if (completions[slot].CompletedStream != nullptr) {
            NotifyPacketComplete(completions[slot].CompletedStream, completions[slot].PacketNumber,
                                 completions[slot].CompletionQpc);
        }
    }
}

// DISPATCH_LEVEL, StateLock not held. Drops the oldest overdue ms so that at most CatchUpLimitMs
// remain; returns the first ms still to process.
static ULONG64 SkipOverdueMs(PCV_ADAPTIVE_DEVICE Device, const SlotSnapshot Held, ULONG64 Next, ULONG64 Due) {
    ULONG64 skipped = Due - CatchUpLimitMs;
    ULONG64 target = Next + skipped;
    ULONG64 targetQpc = TickQpc(Device, target);
    Device->SkippedMs += skipped;
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM stream = Held[slot];
        if (stream == nullptr || stream->StartMs >= target) {
            continue;
        }
        // A stream that joined after Next skips only the ms it would have taken part in.
        ULONG64 from = stream->StartMs > Next ? stream->StartMs : Next;
        SkipStreamAhead(stream, target - from, targetQpc);
    }
    return target;
}

// DISPATCH_LEVEL, StateLock held. Arms the one-shot timer for the moment the first unprocessed
// ms becomes due; the boundary comes from the origin, so a late callback never shifts later ones.
static VOID ArmForNextBoundary(WDFTIMER Timer, PCV_ADAPTIVE_DEVICE Device) {
    ULONG64 now = (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;
    ULONG64 dueQpc = TickQpc(Device, Device->ProcessedMs + EngineTickMs);
    ULONG64 delta = dueQpc > now ? dueQpc - now : 1;
    ULONG64 dueIn100ns = QpcTo100ns(delta, Device->QpcFrequency);
    if (dueIn100ns == 0) {
        dueIn100ns = 1;
    }
    WdfTimerStart(Timer, -(LONGLONG)dueIn100ns);
}

// DISPATCH_LEVEL, StateLock held.
static BOOLEAN AnyStreamRunning(PCV_ADAPTIVE_DEVICE Device) {
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        if (Device->Slots[slot] != nullptr && Device->Slots[slot]->Running) {
            return TRUE;
        }
    }
    return FALSE;
}

// DISPATCH_LEVEL (the engine timer, created without automatic serialisation). Takes only
// StateLock, in short sections that never nest, and never waits.
VOID EngineTimerCallback(WDFTIMER Timer) {
    PCV_ADAPTIVE_DEVICE device = GetDeviceContext(WdfTimerGetParentObject(Timer));
    ULONG64 t0 = (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;

    SlotSnapshot held;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    if (!device->TimerRunning || device->Stopping) {
        KeReleaseSpinLock(&device->StateLock, irql);
        return;
    }
    ULONG64 next = device->ProcessedMs;
    ULONG64 runValue = device->RenderRunCounter;
    device->TimerCallbacks += 1;
    HoldRunningStreams(device, held);
    KeReleaseSpinLock(&device->StateLock, irql);

    ULONG64 elapsed = ElapsedEngineMs(device, t0);
    ULONG64 due = elapsed > next ? elapsed - next : 0;
    if (due > device->MostMsDue) {
        device->MostMsDue = due;
    }
    if (due >= 2) {
        ULONG64 extra = due - 1;
        device->CatchUpMs += extra < CatchUpLimitMs - 1 ? extra : CatchUpLimitMs - 1;
    }
    if (due >= 2) {
        // Armed for the boundary at which ms `next` is complete; everything after it is lateness.
        const ULONG64 armedQpc = TickQpc(device, next + EngineTickMs);
        TraceEngineTickLate(device, next, due, t0 > armedQpc ? t0 - armedQpc : 0,
                            due > CatchUpLimitMs ? due - CatchUpLimitMs : 0);
    }
    if (due > CatchUpLimitMs) {
        next = SkipOverdueMs(device, held, next, due);
        due = CatchUpLimitMs;
    }
    for (ULONG64 tick = 0; tick < due; ++tick) {
        EngineTick(device, held, next, runValue);
        next += 1;
    }

    ULONG64 t1 = (ULONG64)KeQueryPerformanceCounter(nullptr).QuadPart;
    irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    device->ProcessedMs = next;
    if (t1 - t0 > device->LongestCallbackQpc) {
        device->LongestCallbackQpc = t1 - t0;
    }
    KeReleaseSpinLock(&device->StateLock, irql);

    ReleaseHeldStreams(held);

    // Decided under the lock under which the stop path clears TimerRunning before it stops the
    // timer, so a callback that gets here after that does not re-arm.
    irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    if (device->TimerRunning && !device->Stopping && AnyStreamRunning(device)) {
        ArmForNextBoundary(Timer, device);
    }
    KeReleaseSpinLock(&device->StateLock, irql);
}

// Up to DISPATCH_LEVEL; takes StateLock. The position queries read only the published copies,
// so they never see a position half-way through an EngineTick.
VOID PublishStreamPosition(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    PublishStreamPositionLocked(Stream);
    KeReleaseSpinLock(&device->StateLock, irql);
}
