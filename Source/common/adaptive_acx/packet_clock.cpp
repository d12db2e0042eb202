// The packet clock shared by both directions: a packet is begun (time-stamped, its data validity
// fixed), filled or played in runs of frames, and completed when full, which records it for the
// notification the tick sends at the end of the EngineTick.
#include "cv_engine.h"

// Any IRQL; the stream has packets.
PUCHAR PacketAudio(PCV_ADAPTIVE_STREAM Stream, ULONG Index) {
    NT_ASSERT(Index < Stream->PacketCount);
    return Stream->PacketBuffers[Index] + Stream->PacketTable[Index].RtPacketOffset;
}

// DISPATCH_LEVEL, StateLock held; the tick holds the stream. Only the first call of a packet has an
// effect. A render packet the client had not delivered by now stays silent as a whole: its
// validity and its snapshot check are settled here, before any frame of it is read, and the client
// can no longer deliver it once CurrentPacketStarted is set.
VOID LatchPacketStartLocked(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc) {
    if (Stream->PacketInProgress) {
        return;
    }
    Stream->PacketInProgress = TRUE;
    Stream->CurrentPacketStarted = TRUE;
    Stream->CurrentPacket = Stream->PacketsCompleted;
    Stream->CurrentPacketQpc = StartQpc;
    if (Stream->PacketCount == 1) {
        Stream->PacketDataValid = TRUE;
    } else {
        ULONG index = Stream->PacketsCompleted % 2;
        Stream->PacketDataValid =
            Stream->RenderPacketSet[index] && Stream->RenderPacketNumber[index] == Stream->PacketsCompleted;
    }
    if (Stream->Slot == RenderSlot && Stream->PacketCount == 2 && Stream->PacketDataValid) {
        CheckRenderSnapshot(Stream);
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Takes StateLock only when the
// packet has not begun yet.
VOID LatchPacketStart(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc) {
    if (Stream->PacketInProgress) {
        return;
    }
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    LatchPacketStartLocked(Stream, StartQpc);
    KeReleaseSpinLock(&device->StateLock, irql);
}

// DISPATCH_LEVEL, StateLock held; the tick holds the stream and the packet in progress is full. The
// packet queries see the completed packet's fields change together. For a capture stream every
// frame of the packet is in its memory before this runs, and the next packet's memory is written
// only after it: a client that copied a packet and then reads CurrentPacket learns whether the
// engine may have begun overwriting it.
static VOID CompletePacketLocked(PCV_ADAPTIVE_STREAM Stream, ULONG64 CompletionQpc,
                                 PacketCompletion* Completion) {
    Completion->CompletedStream = Stream;
    Completion->PacketNumber = Stream->PacketsCompleted;
    Completion->CompletionQpc = CompletionQpc;
    Stream->LastCapturePacket = Stream->PacketsCompleted;
    Stream->CapturePacketAvailable = TRUE;
    if (Stream->Slot != RenderSlot) {
        // The query hands out the packet's start; the notification carries its end.
        Stream->LastCapturePacketQpc = Stream->CurrentPacketQpc;
        // A lag of exactly PacketCount packets still leaves the client a packet it can read.
        if (!Stream->CapturePacketRead ||
            Stream->PacketsCompleted - Stream->LastCapturePacketRead > Stream->PacketCount) {
            Stream->Statistics.CaptureOverruns += 1;
        }
    } else {
        // The client must deliver this index again before it is played next.
        ULONG index = Stream->PacketsCompleted % Stream->PacketCount;
        Stream->RenderPacketSet[index] = FALSE;
        Stream->RenderSnapshots[index].Valid = FALSE;
    }
    Stream->PacketsCompleted += 1;
    Stream->Statistics.CompletedPackets += 1;
    Stream->CurrentPacket = Stream->PacketsCompleted;
    Stream->FramesInPacket = 0;
    Stream->PartialPacketCounted = FALSE;
    Stream->PacketInProgress = FALSE;
    Stream->CurrentPacketStarted = FALSE;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Moves the packet clock over Count
// frames of the packet in progress (never past its end) whose last one ends at LastFrameEndQpc, and
// completes the packet, under StateLock, when they fill it; returns whether it did. Only the engine
// writes the frame counters while the stream runs, so they move without the lock: the audio stack
// sees positions only through the copies EngineTick publishes once per ms, never a run half done.
BOOLEAN AdvanceStreamFrames(PCV_ADAPTIVE_STREAM Stream, ULONG Count, ULONG64 LastFrameEndQpc,
                            PacketCompletion* Completion) {
    NT_ASSERT(Count != 0 && Count <= Stream->FramesPerPacket - Stream->FramesInPacket);
    Stream->FramesInPacket += Count;
    Stream->FramesProcessed += Count;
    Stream->LastUpdateQpc = LastFrameEndQpc;
    if (Stream->FramesInPacket < Stream->FramesPerPacket) {
        return FALSE;
    }
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    CompletePacketLocked(Stream, LastFrameEndQpc, Completion);
    KeReleaseSpinLock(&device->StateLock, irql);
    return TRUE;
}
