// Skipping a stream over engine milliseconds that a very late timer callback will not process:
// the audio of those ms is dropped, capture packets of that time are delivered as silence, and
// the position jumps as if the time had been played.
#include "cv_engine.h"

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream.
VOID SkipStreamAhead(PCV_ADAPTIVE_STREAM Stream, ULONG64 SkippedMs, ULONG64 TargetQpc) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    NT_ASSERT(Stream->FramesPerPacket != 0);
    Stream->PacketInProgress = FALSE;

    ULONG64 frames = (ULONG64)(Stream->Format.SampleRate / 1000) * SkippedMs;
    Stream->LastUpdateQpc = TargetQpc;
    Stream->FramesProcessed += frames;
    Stream->Statistics.SkippedFrames += frames;

    ULONG64 total = Stream->FramesInPacket + frames;
    ULONG64 packets = total / Stream->FramesPerPacket;
    Stream->FramesInPacket = (ULONG)(total % Stream->FramesPerPacket);
    Stream->PacketsCompleted += (ULONG)packets; // packet numbers wrap at 32 bits
    Stream->Statistics.SkippedPackets += packets;

    if (Stream->Slot != RenderSlot) {
        CaptureFifoReset(Stream);
        ReinitCaptureConverter(Stream);
        for (ULONG index = 0; index < Stream->PacketCount; ++index) {
            RtlZeroMemory(Stream->PacketBuffers[index], Stream->PacketBufferSizes[index]);
        }
    } else {
        ReinitRenderConverter(Stream);
        if (Stream->PacketCount == 1) {
            RtlZeroMemory(Stream->PacketBuffers[0], Stream->PacketBufferSizes[0]);
        }
    }

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    Stream->CurrentPacket = Stream->PacketsCompleted;
    Stream->CurrentPacketStarted = FALSE;
    Stream->RenderPacketSet[0] = FALSE;
    Stream->RenderPacketSet[1] = FALSE;
    ClearRenderSnapshots(Stream);
    if (packets > 0) {
        Stream->CapturePacketAvailable = TRUE;
        Stream->LastCapturePacket = Stream->PacketsCompleted - 1;
        Stream->LastCapturePacketQpc = TargetQpc;
    }
    KeReleaseSpinLock(&device->StateLock, irql);

    PublishStreamPosition(Stream);

    // However many packets were crossed, one notification reports the last of them.
    if (packets > 0) {
        NTSTATUS status =
            AcxRtStreamNotifyPacketComplete(Stream->Stream, Stream->PacketsCompleted - 1, TargetQpc);
        if (!NT_SUCCESS(status)) {
            Stream->Statistics.NotifyFailures += 1;
        }
    }
}
