// The CaptureFifo of a capture stream: a ring of 8192 CableFrames between the render stream's
// output and the stream's capture converter. Full drops the oldest frame, empty yields silence.
// One writer and one reader, both the engine tick, so the ring needs no lock; the control paths
// touch it only once the stream has left the engine.
#include "cv_engine.h"

#define RenderTailCableFrames 192u

// DISPATCH_LEVEL; the tick holds the stream.
VOID CaptureFifoPush(PCV_ADAPTIVE_STREAM Stream, CableFrame Frame) {
    NT_ASSERT(Stream->CaptureFifoBuffer != nullptr);
    if (Stream->FifoFill == CaptureFifoFrames) {
        Stream->FifoReadIndex = (Stream->FifoReadIndex + 1) & CaptureFifoIndexMask;
        Stream->FifoFill = CaptureFifoFrames - 1;
        Stream->Statistics.FifoOverflowFrames += 1;
    }
    Stream->CaptureFifoBuffer[Stream->FifoWriteIndex] = Frame;
    Stream->FifoFill += 1;
    Stream->FifoWriteIndex = (Stream->FifoWriteIndex + 1) & CaptureFifoIndexMask;
}

// DISPATCH_LEVEL; the tick holds the stream. The same as pushing the frames one by one; when they
// all fit, they go in with at most two copies.
VOID CaptureFifoPushFrames(PCV_ADAPTIVE_STREAM Stream, const CableFrame* Frames, ULONG Count) {
    if (Count > CaptureFifoFrames - Stream->FifoFill) {
        for (ULONG i = 0; i < Count; ++i) {
            CaptureFifoPush(Stream, Frames[i]);
        }
        return;
    }
    NT_ASSERT(Stream->CaptureFifoBuffer != nullptr);
    ULONG untilWrap = CaptureFifoFrames - Stream->FifoWriteIndex;
    ULONG first = Count < untilWrap ? Count : untilWrap;
    RtlCopyMemory(&Stream->CaptureFifoBuffer[Stream->FifoWriteIndex], Frames, first * sizeof(CableFrame));
    RtlCopyMemory(&Stream->CaptureFifoBuffer[0], Frames + first, (Count - first) * sizeof(CableFrame));
    Stream->FifoFill += Count;
    Stream->FifoWriteIndex = (Stream->FifoWriteIndex + Count) & CaptureFifoIndexMask;
}

// DISPATCH_LEVEL; the tick holds the stream. The first 192 zero frames taken after a render end
// has drained are the converter tail a 16 or 24 kHz stream still had to see; they are counted so
// that a reset can tell how much of it was lost.
CableFrame CaptureFifoPop(PCV_ADAPTIVE_STREAM Stream) {
    if (Stream->FifoFill > 0) {
        CableFrame frame = Stream->CaptureFifoBuffer[Stream->FifoReadIndex];
        Stream->FifoReadIndex = (Stream->FifoReadIndex + 1) & CaptureFifoIndexMask;
        Stream->FifoFill -= 1;
        return frame;
    }
    if (Stream->FifoDrain && Stream->FifoTail > 0) {
        Stream->FifoTail -= 1;
        Stream->Statistics.TailFramesConsumed += 1;
    }
    CableFrame silence = {0, 0};
    return silence;
}

// DISPATCH_LEVEL; the tick holds the stream. The same as Count pops, in at most two copies for the
// ring's wrap: the frames the FIFO held come first, silence fills the rest, and the empty pops
// count the render tail as single pops do. Returns how many frames came from the FIFO, so frame
// i (from 0) found the FIFO empty exactly when i is at least that number.
ULONG CaptureFifoPopFrames(PCV_ADAPTIVE_STREAM Stream, CableFrame* Frames, ULONG Count) {
    ULONG taken = Count < Stream->FifoFill ? Count : Stream->FifoFill;
    if (taken > 0) {
        NT_ASSERT(Stream->CaptureFifoBuffer != nullptr);
        ULONG untilWrap = CaptureFifoFrames - Stream->FifoReadIndex;
        ULONG first = taken < untilWrap ? taken : untilWrap;
        RtlCopyMemory(Frames, &Stream->CaptureFifoBuffer[Stream->FifoReadIndex], first * sizeof(CableFrame));
        RtlCopyMemory(Frames + first, &Stream->CaptureFifoBuffer[0], (taken - first) * sizeof(CableFrame));
        Stream->FifoReadIndex = (Stream->FifoReadIndex + taken) & CaptureFifoIndexMask;
        Stream->FifoFill -= taken;
    }
    ULONG empty = Count - taken;
    if (empty == 0) {
        return taken;
    }
    RtlZeroMemory(Frames + taken, empty * sizeof(CableFrame));
    if (Stream->FifoDrain) {
        ULONG tail = empty < Stream->FifoTail ? empty : Stream->FifoTail;
        Stream->FifoTail -= tail;
        Stream->Statistics.TailFramesConsumed += tail;
    }
    return taken;
}

// DISPATCH_LEVEL; the tick holds the stream.
VOID CaptureFifoMarkRenderEnd(PCV_ADAPTIVE_STREAM Stream) {
    Stream->FifoDrain = TRUE;
    Stream->FifoTail = Stream->Format.SampleRate != CableSampleRate ? RenderTailCableFrames : 0;
}

static VOID CaptureFifoEmpty(PCV_ADAPTIVE_STREAM Stream) {
    // Formed in 32 bits like the fields themselves; at most 8192 + 192.
    ULONG discarded = Stream->FifoFill + Stream->FifoTail;
    Stream->Statistics.FifoFramesDiscarded += discarded;
    Stream->FifoTail = 0;
    Stream->FifoFill = 0;
    Stream->FifoWriteIndex = 0;
    Stream->FifoReadIndex = 0;
}

// DISPATCH_LEVEL in the tick while it holds the stream, or PASSIVE_LEVEL once the stream has left
// the engine.
VOID CaptureFifoReset(PCV_ADAPTIVE_STREAM Stream) {
    CaptureFifoEmpty(Stream);
    Stream->FifoDrain = FALSE;
}

// StateLock held, or the stream is out of the engine (IdleEvent signalled). Counts what the
// engine still holds for the stream and drops it; FifoDrain and the converters stay as they are.
VOID DiscardStreamBacklog(PCV_ADAPTIVE_STREAM Stream) {
    CaptureFifoEmpty(Stream);
    if (Stream->Slot == RenderSlot && Stream->RenderConverterPrimed) {
        Stream->Statistics.LostTailFrames += RenderFlushCableFrames;
    }
    Stream->RenderConverterPrimed = FALSE;
    if (Stream->Slot != RenderSlot && Stream->FramesInPacket > 0 && !Stream->PartialPacketCounted) {
        Stream->Statistics.PartialPacketFrames += Stream->FramesInPacket;
        Stream->PartialPacketCounted = TRUE;
    }
}
