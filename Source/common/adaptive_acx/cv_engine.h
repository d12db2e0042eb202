// The cable engine: the 1 ms device tick, render intake, capture delivery with the CaptureFifo,
// the packet clock and render snapshots, and the converter re-initialisations that need the
// stream record.
#pragma once

#include "cv_adaptive_records.h"

typedef struct _PacketCompletion {
    PCV_ADAPTIVE_STREAM CompletedStream;
    ULONG PacketNumber;
    ULONG64 CompletionQpc;
} PacketCompletion;

// ---- Time arithmetic, split at whole seconds ----
ULONG64 TickQpc(const CV_ADAPTIVE_DEVICE* Device, ULONG64 EngineMs);
ULONG64 ElapsedEngineMs(const CV_ADAPTIVE_DEVICE* Device, ULONG64 CounterValue);
ULONG64 QpcTo100ns(ULONG64 Counts, ULONG64 QpcFrequency);
// Counter units spanned by Frames frames at SampleRate (the offset of frame Frames from a tick's start).
ULONG64 FramesToQpc(ULONG64 Frames, ULONG SampleRate, ULONG64 QpcFrequency);

// The frame boundaries of one engine ms without a division per frame: after n calls of
// NextFrameBoundary the value is Start + floor(n x QpcFrequency / SampleRate), which is
// Start + FramesToQpc(n, SampleRate, QpcFrequency) exactly.
typedef struct _FrameClock {
    ULONG64 Boundary;
    ULONG64 Step;          // whole counts per frame
    ULONG64 StepRemainder; // and the fraction, in units of 1 / SampleRate
    ULONG64 Remainder;
    ULONG SampleRate;
} FrameClock;

FORCEINLINE VOID StartFrameClock(FrameClock* Clock, ULONG64 StartQpc, ULONG SampleRate,
                                 ULONG64 QpcFrequency) {
    Clock->Boundary = StartQpc;
    Clock->Step = QpcFrequency / SampleRate;
    Clock->StepRemainder = QpcFrequency % SampleRate;
    Clock->Remainder = 0;
    Clock->SampleRate = SampleRate;
}

FORCEINLINE ULONG64 NextFrameBoundary(FrameClock* Clock) {
    Clock->Boundary += Clock->Step;
    Clock->Remainder += Clock->StepRemainder;
    if (Clock->Remainder >= Clock->SampleRate) {
        Clock->Remainder -= Clock->SampleRate;
        Clock->Boundary += 1;
    }
    return Clock->Boundary;
}

// The boundary Frames frames further on: the same value as that many calls of NextFrameBoundary,
// in one division. Remainder and StepRemainder stay below SampleRate (at most 48000), so with
// Frames at most 2^32 - 1 the sum stays below 2^48.
FORCEINLINE ULONG64 SkipFrameBoundaries(FrameClock* Clock, ULONG Frames) {
    const ULONG64 fraction = Clock->Remainder + (ULONG64)Frames * Clock->StepRemainder;
    Clock->Boundary += (ULONG64)Frames * Clock->Step + fraction / Clock->SampleRate;
    Clock->Remainder = fraction % Clock->SampleRate;
    return Clock->Boundary;
}

// ---- Silence of a frame of up to 8 bytes, one word at a time (x64 is little-endian) ----
FORCEINLINE ULONG64 FrameByteMask(ULONG BlockAlign) {
    return BlockAlign >= sizeof(ULONG64) ? ~0ull : (1ull << (8u * BlockAlign)) - 1u;
}

// Whether the frame's bytes (those FrameByteMask selects) are all zero. Reads a whole word at
// Frame, so the buffer must hold that many initialised bytes there.
FORCEINLINE BOOLEAN FrameIsSilent(const UCHAR* Frame, ULONG64 ByteMask) {
    ULONG64 word;
    RtlCopyMemory(&word, Frame, sizeof(word));
    return (word & ByteMask) == 0;
}

// ---- Device tick (DISPATCH_LEVEL) ----
EVT_WDF_TIMER EngineTimerCallback;
VOID SkipStreamAhead(PCV_ADAPTIVE_STREAM Stream, ULONG64 SkippedMs, ULONG64 TargetQpc);
// Takes StateLock.
VOID PublishStreamPosition(PCV_ADAPTIVE_STREAM Stream);

// ---- Render intake (tick only, StateLock not held) ----
ULONG RenderIntakeTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion,
                       BOOLEAN* RenderEnded);
VOID FlushRenderConverter(PCV_ADAPTIVE_STREAM Stream, CableFrame* Stage, ULONG* Count);

// ---- CaptureFifo and capture delivery ----
VOID CaptureFifoPush(PCV_ADAPTIVE_STREAM Stream, CableFrame Frame);
VOID CaptureFifoPushFrames(PCV_ADAPTIVE_STREAM Stream, const CableFrame* Frames, ULONG Count);
CableFrame CaptureFifoPop(PCV_ADAPTIVE_STREAM Stream);
ULONG CaptureFifoPopFrames(PCV_ADAPTIVE_STREAM Stream, CableFrame* Frames, ULONG Count);
VOID CaptureFifoMarkRenderEnd(PCV_ADAPTIVE_STREAM Stream);
VOID CaptureFifoReset(PCV_ADAPTIVE_STREAM Stream);
VOID CaptureDeliveryTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion);
// StateLock held, or the stream is out of the engine (IdleEvent signalled).
VOID DiscardStreamBacklog(PCV_ADAPTIVE_STREAM Stream);

// ---- Packet clock and render snapshots ----
// StateLock held by the caller.
VOID LatchPacketStartLocked(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc);
VOID LatchPacketStart(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc);
BOOLEAN AdvanceStreamFrames(PCV_ADAPTIVE_STREAM Stream, ULONG Count, ULONG64 LastFrameEndQpc,
                            PacketCompletion* Completion);
// StateLock held by the caller.
VOID TakeRenderSnapshot(PCV_ADAPTIVE_STREAM Stream, ULONG PacketNumber);
// StateLock held by the caller.
VOID CheckRenderSnapshot(PCV_ADAPTIVE_STREAM Stream);
VOID ClearRenderSnapshots(PCV_ADAPTIVE_STREAM Stream);
// Address of packet Index's audio: buffer + RtPacketOffset.
PUCHAR PacketAudio(PCV_ADAPTIVE_STREAM Stream, ULONG Index);

// ---- Converter re-initialisation keeping the counters ----
BOOLEAN ReinitRenderConverter(PCV_ADAPTIVE_STREAM Stream);
BOOLEAN ReinitCaptureConverter(PCV_ADAPTIVE_STREAM Stream);
