// Capture delivery: one engine ms of a capture stream. It always takes exactly 48 CableFrames
// (silence where the CaptureFifo ran dry), so a capture stream records continuously at its own
// rate whether or not anything is rendered.
#include "cv_engine.h"
#include "../../../dsp/converter_runs.h"

#define CableFramesPerMs (CableSampleRate / 1000u)
#define MaxStreamFrameBytes 8u

// DISPATCH_LEVEL; the tick holds the stream. Counts the Count output frames packed at Frames,
// followed by a zeroed word.
// Output frame k was completed by CableFrame CompletedBy[k]; the FIFO was empty before that
// CableFrame's pop exactly when its index is FromFifo or more.
static VOID CountCapturedFrames(PCV_ADAPTIVE_STREAM Stream, const UCHAR* Frames, ULONG Count,
                                const ULONG* CompletedBy, ULONG FromFifo) {
    const ULONG blockAlign = Stream->BlockAlign;
    const ULONG64 byteMask = FrameByteMask(blockAlign);
    ULONG nonSilent = 0;
    ULONG fromEmptyFifo = 0;
    for (ULONG frame = 0; frame < Count; ++frame) {
        nonSilent += FrameIsSilent(&Frames[frame * blockAlign], byteMask) ? 0u : 1u;
        fromEmptyFifo += CompletedBy[frame] >= FromFifo ? 1u : 0u;
    }
    Stream->Statistics.CaptureNonSilentFrames += nonSilent;
    Stream->Statistics.CaptureSilentFrames += Count - nonSilent;
    Stream->Statistics.CaptureFramesWritten += Count;
    if (Stream->FifoDrain) {
        Stream->Statistics.CaptureDrainFrames += fromEmptyFifo;
    } else {
        Stream->Statistics.CaptureUnderrunFrames += fromEmptyFifo;
    }
}

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream. The ms's 48
// CableFrames leave the FIFO in one pop and go through the converter in one run; its output frames
// are written into the packets in runs that end at a packet end. StateLock is taken only to begin a
// packet and to complete one, so at most twice per packet boundary the ms crosses, never per frame.
// The packet writes need no lock: while the stream runs only the engine writes its packets, and a
// packet's frames are all written before it completes and the next one's only after, which is
// what the client's torn-read check relies on. Mid-ms the audio stack sees the packet clock change
// only at completions; positions are published by EngineTick after the whole ms.
VOID CaptureDeliveryTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    ULONG sampleRate = Stream->Format.SampleRate;
    ULONG blockAlign = Stream->BlockAlign;
    if (Stream->PacketCount == 0 || sampleRate == 0 || blockAlign > MaxStreamFrameBytes) {
        return;
    }
    CableFrame input[CableFramesPerMs];
    const ULONG fromFifo = CaptureFifoPopFrames(Stream, input, CableFramesPerMs);
    Stream->Statistics.CableFramesMoved += CableFramesPerMs;

    // A word of slack after the frames, zeroed, for FrameIsSilent's whole-word reads.
    UCHAR output[CableFramesPerMs * MaxStreamFrameBytes + sizeof(ULONG64)];
    ULONG completedBy[CableFramesPerMs];
    const ULONG produced =
        CaptureConverterRun(&Stream->CaptureConverter, input, CableFramesPerMs, output, completedBy);
    if (produced == 0) {
        return;
    }
    RtlZeroMemory(&output[produced * blockAlign], sizeof(ULONG64));
    CountCapturedFrames(Stream, output, produced, completedBy, fromFifo);

    // An output frame ends with the CableFrame that completed it and began one frame of the
    // stream's rate earlier.
    const ULONG64 streamFrameQpc = FramesToQpc(1, sampleRate, device->QpcFrequency);
    FrameClock clock;
    StartFrameClock(&clock, TickStartQpc, CableSampleRate, device->QpcFrequency);
    ULONG clockFrames = 0; // CableFrames of the ms whose end the clock has reached
    ULONG written = 0;
    while (written < produced) {
        const ULONG64 firstEnd = SkipFrameBoundaries(&clock, completedBy[written] + 1 - clockFrames);
        clockFrames = completedBy[written] + 1;
        LatchPacketStart(Stream, firstEnd - streamFrameQpc);

        const ULONG untilPacketEnd = Stream->FramesPerPacket - Stream->FramesInPacket;
        const ULONG frames = produced - written < untilPacketEnd ? produced - written : untilPacketEnd;
        PUCHAR packetAudio = PacketAudio(Stream, Stream->PacketsCompleted % Stream->PacketCount);
        RtlCopyMemory(packetAudio + (SIZE_T)Stream->FramesInPacket * blockAlign,
                      &output[written * blockAlign], (SIZE_T)frames * blockAlign);

        const ULONG last = written + frames - 1;
        const ULONG64 lastEnd = SkipFrameBoundaries(&clock, completedBy[last] + 1 - clockFrames);
        clockFrames = completedBy[last] + 1;
        AdvanceStreamFrames(Stream, frames, lastEnd, Completion);
        written += frames;
    }
}
