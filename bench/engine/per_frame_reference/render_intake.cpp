// The per-frame engine, kept as the engine benchmark's yardstick: this is the engine's render intake as it
// was before the engine moved whole runs of frames per lock section (one StateLock section, FIFO pop,
// converter step and position advance per frame). It is not part of the driver: bench/engine builds
// it twice, with the literal converter loops and with the driver's converters, under renamed
// symbols (literal_engine.cpp, per_frame_engine.cpp), so that the block engine is measured against
// it in the same run.
//
// Render intake: the render stream's share of one EngineTick. Each frame of the stream's own rate
// is taken from the current packet (or left silent), upsampled into CableFrames in the device's
// RenderStage, and the stream's packet clock moves on; at end of stream the converter's tail is
// flushed once.
#include "Source/common/adaptive_acx/cv_engine.h"
#include "dsp/rate_converters.h"

#define MaxStreamFrameBytes 8u

// StateLock held. The play position (packet PacketsCompleted, byte FramesInPacket x BlockAlign)
// has reached the end-of-stream point or passed its packet.
static BOOLEAN EndOfStreamReached(const CV_ADAPTIVE_STREAM* Stream) {
    if (!Stream->EosPending) {
        return FALSE;
    }
    LONG packetsPast = (LONG)(Stream->PacketsCompleted - Stream->EosPacket);
    if (packetsPast > 0) {
        return TRUE;
    }
    return packetsPast == 0 && Stream->FramesInPacket * Stream->BlockAlign >= Stream->EosLength;
}

static BOOLEAN AllBytesZero(const UCHAR* Bytes, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        if (Bytes[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. The converter holds a tail once
// it has taken sound, until as much silence has followed as the flush would feed it: a loop-buffer
// stream, which cannot be given the end-of-stream flag, rings its converter out that way, and its
// stop must not book a tail that was already delivered as lost.
static VOID NoteConverterInput(PCV_ADAPTIVE_STREAM Stream, BOOLEAN FrameSilent) {
    if (Stream->Format.SampleRate == CableSampleRate || Stream->RenderConverter.Factor < 2) {
        return; // no interpolation filter, so no tail
    }
    if (!FrameSilent) {
        Stream->RenderConverterPrimed = TRUE;
        Stream->RenderSilenceAfterSound = 0;
        return;
    }
    if (Stream->RenderConverterPrimed &&
        ++Stream->RenderSilenceAfterSound >= RenderFlushCableFrames / Stream->RenderConverter.Factor) {
        Stream->RenderConverterPrimed = FALSE;
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Runs at most once per end of
// stream: RenderFlushed stays set until the stop path clears it.
VOID FlushRenderConverter(PCV_ADAPTIVE_STREAM Stream, CableFrame* Stage, ULONG* Count) {
    if (Stream->RenderFlushed) {
        return;
    }
    Stream->RenderFlushed = TRUE;
    Stream->RenderConverterPrimed = FALSE;
    ULONG factor = Stream->RenderConverter.Factor;
    if (Stream->Format.SampleRate == CableSampleRate || factor < 2) {
        return; // no interpolation filter, so no tail
    }
    const UCHAR silence[MaxStreamFrameBytes] = {};
    ULONG steps = RenderFlushCableFrames / factor;
    for (ULONG step = 0; step < steps; ++step) {
        NT_ASSERT(*Count + factor <= RenderStageFrames);
        ULONG produced = RenderConverterStep(&Stream->RenderConverter, silence, &Stage[*Count]);
        *Count += produced;
        Stream->Statistics.FlushFrames += produced;
    }
}

// DISPATCH_LEVEL, StateLock held. Copies one frame out of the current packet; a one-packet stream
// is a loop buffer, so what was read is zeroed and a client that stops writing is heard as silence.
static VOID ReadFrameFromPacket(PCV_ADAPTIVE_STREAM Stream, UCHAR* Frame) {
    ULONG index = Stream->PacketsCompleted % Stream->PacketCount;
    PUCHAR source = PacketAudio(Stream, index) + (SIZE_T)Stream->FramesInPacket * Stream->BlockAlign;
    RtlCopyMemory(Frame, source, Stream->BlockAlign);
    if (Stream->PacketCount == 1) {
        RtlZeroMemory(source, Stream->BlockAlign);
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream.
static VOID StageEndOfStream(PCV_ADAPTIVE_STREAM Stream, ULONG* Staged, BOOLEAN* RenderEnded) {
    Stream->Statistics.RenderFramesAtEos = Stream->Statistics.RenderFramesRead;
    FlushRenderConverter(Stream, Stream->DeviceContext->RenderStage, Staged);
    *RenderEnded = TRUE;
}

// DISPATCH_LEVEL, StateLock held. Takes the frame at the play position: returns whether the end
// of stream has been reached there; otherwise, when the packet holds client data and nothing has
// been flushed, copies the frame into Frame (which the caller zeroed).
static BOOLEAN TakeFrameLocked(PCV_ADAPTIVE_STREAM Stream, UCHAR* Frame) {
    BOOLEAN eosReached = EndOfStreamReached(Stream);
    if (!eosReached && !Stream->RenderFlushed && Stream->PacketDataValid) {
        ReadFrameFromPacket(Stream, Frame);
    }
    return eosReached;
}

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream.
ULONG RenderIntakeTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion,
                       BOOLEAN* RenderEnded) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    CableFrame* stage = device->RenderStage;
    ULONG sampleRate = Stream->Format.SampleRate;
    ULONG framesPerMs = sampleRate / 1000;
    ULONG staged = 0;
    *RenderEnded = FALSE;
    if (framesPerMs == 0 || Stream->PacketCount == 0 || Stream->BlockAlign > MaxStreamFrameBytes) {
        return 0;
    }
    NT_ASSERT(Stream->FramesPerPacket != 0);

    FrameClock clock;
    StartFrameClock(&clock, TickStartQpc, sampleRate, device->QpcFrequency);
    ULONG64 frameStart = TickStartQpc;
    UCHAR working[MaxStreamFrameBytes] = {};
    BOOLEAN eosReached = FALSE;
    BOOLEAN taken = FALSE; // the frame was already taken in the previous frame's closing section
    for (ULONG frame = 0; frame < framesPerMs; ++frame) {
        ULONG64 frameEnd = NextFrameBoundary(&clock);
        if (!taken) {
            LatchPacketStart(Stream, frameStart);
            RtlZeroMemory(working, sizeof(working));
            KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
            eosReached = TakeFrameLocked(Stream, working);
            KeReleaseSpinLock(&device->StateLock, irql);
        }
        taken = FALSE;

        if (eosReached && !Stream->RenderFlushed) {
            StageEndOfStream(Stream, &staged, RenderEnded);
        }
        if (!Stream->RenderFlushed) {
            NT_ASSERT(staged + Stream->RenderConverter.Factor <= RenderStageFrames);
            ULONG produced = RenderConverterStep(&Stream->RenderConverter, working, &stage[staged]);
            // One look at the frame's bytes serves both the tail bookkeeping and the statistics.
            const BOOLEAN frameSilent = AllBytesZero(working, Stream->BlockAlign);
            NoteConverterInput(Stream, frameSilent);
            staged += produced;
            if (Stream->PacketDataValid) {
                Stream->Statistics.RenderFramesRead += 1;
                if (frameSilent) {
                    Stream->Statistics.SilentFramesRead += 1;
                }
                if (Stream->PacketCount == 1) {
                    Stream->Statistics.LoopBufferFramesRead += 1;
                }
            } else {
                Stream->Statistics.RenderFramesMissing += 1;
            }
            Stream->Statistics.CableFramesMoved += produced;
        }

        // The position and the packets keep moving at the stream's rate, also after the end.
        AdvanceStreamFrame(Stream, frameEnd, Completion);

        // The end test again at the advanced position, so that the flush follows the last valid
        // frame within this same EngineTick. When the next frame continues the packet in progress
        // (so it needs no latch), it is taken in the same hold of the lock: one section per frame.
        RtlZeroMemory(working, sizeof(working));
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
        BOOLEAN eosNow = !Stream->RenderFlushed && EndOfStreamReached(Stream);
        if (!eosNow && frame + 1 < framesPerMs && Stream->PacketInProgress) {
            eosReached = TakeFrameLocked(Stream, working);
            taken = TRUE;
        }
        KeReleaseSpinLock(&device->StateLock, irql);
        if (eosNow) {
            StageEndOfStream(Stream, &staged, RenderEnded);
        }
        frameStart = frameEnd; // frame j + 1 begins where frame j ends
    }
    return staged;
}
