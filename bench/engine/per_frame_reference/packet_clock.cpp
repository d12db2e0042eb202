// The per-frame engine, kept as the engine benchmark's yardstick: this is the engine's packet clock as it
// was before the engine moved whole runs of frames per lock section (one StateLock section, FIFO pop,
// converter step and position advance per frame). It is not part of the driver: bench/engine builds
// it twice, with the literal converter loops and with the driver's converters, under renamed
// symbols (literal_engine.cpp, per_frame_engine.cpp), so that the block engine is measured against
// it in the same run.
//
// The packet clock shared by both directions: a packet is begun (time-stamped, its data validity
// fixed), filled or played frame by frame, and completed when full, which records it for the
// notification the tick sends at the end of the EngineTick.
#include "Source/common/adaptive_acx/cv_engine.h"

// Any IRQL; the stream has packets.
PUCHAR PacketAudio(PCV_ADAPTIVE_STREAM Stream, ULONG Index) {
    NT_ASSERT(Index < Stream->PacketCount);
    return Stream->PacketBuffers[Index] + Stream->PacketTable[Index].RtPacketOffset;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Only the first call of a packet
// has an effect. A render packet the client had not delivered by now stays silent as a whole.
VOID LatchPacketStart(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc) {
    if (Stream->PacketInProgress) {
        return;
    }
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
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
    KeReleaseSpinLock(&device->StateLock, irql);
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Only the engine writes the
// packet-clock counters while the stream runs; the completion takes StateLock so that the packet
// queries see the completed packet's fields change together.
VOID AdvanceStreamFrame(PCV_ADAPTIVE_STREAM Stream, ULONG64 FrameEndQpc, PacketCompletion* Completion) {
    Stream->FramesInPacket += 1;
    Stream->FramesProcessed += 1;
    Stream->LastUpdateQpc = FrameEndQpc;
    if (Stream->FramesInPacket < Stream->FramesPerPacket) {
        return;
    }

    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    Completion->CompletedStream = Stream;
    Completion->PacketNumber = Stream->PacketsCompleted;
    Completion->CompletionQpc = FrameEndQpc;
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
    KeReleaseSpinLock(&device->StateLock, irql);
}
