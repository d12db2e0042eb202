// Skipping a stream over engine milliseconds that a very late timer callback will not process:
// the audio of those ms is dropped, capture packets of that time are delivered as silence, and
// the position jumps as if the time had been played.
#include "cv_engine.h"

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Zeroes the packet memory of the
// Frames skipped frames that begin at FirstOffset in packet FirstPacket, and nothing else: the
// frames captured before the skip and the packets the client was already told about keep their
// audio. Packets reuse their buffers every PacketCount packets, so only the last ring's worth of
// skipped frames is still in memory.
static VOID ZeroSkippedFrames(PCV_ADAPTIVE_STREAM Stream, ULONG FirstPacket, ULONG FirstOffset,
                              ULONG64 Frames) {
    ULONG framesPerPacket = Stream->FramesPerPacket;
    ULONG64 ringFrames = (ULONG64)Stream->PacketCount * framesPerPacket;
    ULONG64 count = Frames < ringFrames ? Frames : ringFrames;
    ULONG64 ringStart = (ULONG64)(FirstPacket % Stream->PacketCount) * framesPerPacket + FirstOffset;
    ULONG64 position = (ringStart + (Frames - count) % ringFrames) % ringFrames;
    while (count > 0) {
        ULONG index = (ULONG)(position / framesPerPacket);
        ULONG offset = (ULONG)(position % framesPerPacket);
        ULONG64 run = framesPerPacket - offset;
        if (run > count) {
            run = count;
        }
        RtlZeroMemory(PacketAudio(Stream, index) + (SIZE_T)offset * Stream->BlockAlign,
                      (SIZE_T)run * Stream->BlockAlign);
        count -= run;
        position = (position + run) % ringFrames;
    }
}

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream.
//
// Packet memory is shared with the audio engine without a lock: the engine finds out whether a
// packet it copied was overwritten meanwhile by reading the current packet afterwards. So the
// current packet moves before the skip writes any packet memory, and the crossed packets are
// announced only after their skipped frames are silent.
VOID SkipStreamAhead(PCV_ADAPTIVE_STREAM Stream, ULONG64 SkippedMs, ULONG64 TargetQpc) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    NT_ASSERT(Stream->FramesPerPacket != 0);
    Stream->PacketInProgress = FALSE;

    ULONG64 frames = (ULONG64)(Stream->Format.SampleRate / 1000) * SkippedMs;
    ULONG firstSkippedPacket = Stream->PacketsCompleted;
    ULONG firstSkippedOffset = Stream->FramesInPacket;
    Stream->LastUpdateQpc = TargetQpc;
    Stream->FramesProcessed += frames;
    Stream->Statistics.SkippedFrames += frames;

    ULONG64 total = Stream->FramesInPacket + frames;
    ULONG64 packets = total / Stream->FramesPerPacket;
    Stream->FramesInPacket = (ULONG)(total % Stream->FramesPerPacket);
    Stream->PacketsCompleted += (ULONG)packets; // packet numbers wrap at 32 bits
    Stream->Statistics.SkippedPackets += packets;

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    Stream->CurrentPacket = Stream->PacketsCompleted;
    Stream->CurrentPacketStarted = FALSE;
    Stream->RenderPacketSet[0] = FALSE;
    Stream->RenderPacketSet[1] = FALSE;
    ClearRenderSnapshots(Stream);
    KeReleaseSpinLock(&device->StateLock, irql);

    if (Stream->Slot != RenderSlot) {
        CaptureFifoReset(Stream);
        ReinitCaptureConverter(Stream);
        ZeroSkippedFrames(Stream, firstSkippedPacket, firstSkippedOffset, frames);
    } else {
        ReinitRenderConverter(Stream);
        if (Stream->PacketCount == 1) {
            RtlZeroMemory(Stream->PacketBuffers[0], Stream->PacketBufferSizes[0]);
        }
    }

    if (packets > 0) {
        irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
        Stream->CapturePacketAvailable = TRUE;
        Stream->LastCapturePacket = Stream->PacketsCompleted - 1;
        Stream->LastCapturePacketQpc = TargetQpc;
        KeReleaseSpinLock(&device->StateLock, irql);
    }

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
