// Render intake: the render stream's share of one EngineTick. The frames of the stream's own rate
// are taken from the current packet in runs (or left silent), upsampled into CableFrames in the
// device's RenderStage, and the stream's packet clock moves on; at end of stream the converter's
// tail is flushed once.
#include "cv_engine.h"
#include "../../../dsp/converter_runs.h"

#define MaxStreamFrameBytes 8u
#define MaxStreamFramesPerMs (CableSampleRate / 1000u)

// StateLock held. The play position (packet Packet, byte FrameInPacket x BlockAlign of it) has
// reached the end-of-stream point or passed its packet.
static BOOLEAN EndOfStreamReachedAt(const CV_ADAPTIVE_STREAM* Stream, ULONG Packet, ULONG FrameInPacket) {
    if (!Stream->EosPending) {
        return FALSE;
    }
    LONG packetsPast = (LONG)(Packet - Stream->EosPacket);
    if (packetsPast > 0) {
        return TRUE;
    }
    return packetsPast == 0 && FrameInPacket * Stream->BlockAlign >= Stream->EosLength;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. The converter holds a tail once
// it has taken sound, until as much silence has followed as the flush would feed it: a loop-buffer
// stream, which cannot be given the end-of-stream flag, rings its converter out that way, and its
// stop must not book a tail that was already delivered as lost. Notes a run of Frames input
// frames whose last frame with sound is SoundEnd - 1 (SoundEnd 0: the run is silent), with the
// same result as noting its frames one by one: sound re-primes the converter and restarts the
// silence count, which then moves on by the silent frames after it, and the converter is rung out
// by the frame that brings the count to the flush's length.
static VOID NoteConverterInput(PCV_ADAPTIVE_STREAM Stream, ULONG Frames, ULONG SoundEnd) {
    const ULONG factor = Stream->RenderConverter.Factor;
    if (Stream->Format.SampleRate == CableSampleRate || factor < 2) {
        return; // no interpolation filter, so no tail
    }
    if (SoundEnd > 0) {
        Stream->RenderConverterPrimed = TRUE;
        Stream->RenderSilenceAfterSound = 0;
    }
    if (!Stream->RenderConverterPrimed) {
        return;
    }
    const ULONG silentAfterSound = Frames - SoundEnd;
    const ULONG ringOut = RenderFlushCableFrames / factor;
    const ULONG counted = Stream->RenderSilenceAfterSound;
    // Reaching the length takes one more silent frame even when the count already stands there.
    const ULONG needed = counted < ringOut ? ringOut - counted : 1;
    if (silentAfterSound >= needed) {
        Stream->RenderSilenceAfterSound = counted + needed;
        Stream->RenderConverterPrimed = FALSE;
    } else {
        Stream->RenderSilenceAfterSound = counted + silentAfterSound;
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream. Runs at most once per end of
// stream: RenderFlushed stays set until the stop path clears it. The tail is rung out as one run
// of silent frames, RenderFlushCableFrames CableFrames in all.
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
    const ULONG steps = RenderFlushCableFrames / factor;
    NT_ASSERT(*Count + steps * factor <= RenderStageFrames);
    const ULONG produced = RenderConverterSilenceRun(&Stream->RenderConverter, steps, &Stage[*Count]);
    *Count += produced;
    Stream->Statistics.FlushFrames += produced;
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream.
static VOID StageEndOfStream(PCV_ADAPTIVE_STREAM Stream, ULONG* Staged, BOOLEAN* RenderEnded) {
    Stream->Statistics.RenderFramesAtEos = Stream->Statistics.RenderFramesRead;
    FlushRenderConverter(Stream, Stream->DeviceContext->RenderStage, Staged);
    *RenderEnded = TRUE;
}

// One run of render intake: frames of the packet in progress that the current engine ms plays.
typedef struct _RenderRun {
    ULONG Frames;          // never past the packet's end nor the ms's
    ULONG FramesBeforeEnd; // of those, the ones before the end-of-stream point
    BOOLEAN EndAtStart;    // the end of stream was reached before the run's first frame
    BOOLEAN EndAtFinish;   // ... or is reached by the position after its last frame
    BOOLEAN DataValid;     // the packet holds client data
} RenderRun;

// DISPATCH_LEVEL, StateLock held; the tick holds the stream. Begins the packet at the play position
// if it has not begun (at StartQpc, the start of the run's first frame) and plans the run: at most
// FramesLeft frames. A packet's end-of-stream mark is final once the packet has begun, since the
// client can deliver a packet only before that, so the run knows where in it the end falls. Only a
// zero-length end on the next packet can arrive after this section; the next run's own section
// then finds it at that packet's first frame, before anything of the packet is played.
static VOID PlanRenderRunLocked(PCV_ADAPTIVE_STREAM Stream, ULONG64 StartQpc, ULONG FramesLeft,
                                RenderRun* Run) {
    LatchPacketStartLocked(Stream, StartQpc);
    const ULONG packet = Stream->PacketsCompleted;
    const ULONG first = Stream->FramesInPacket;
    const ULONG untilPacketEnd = Stream->FramesPerPacket - first;
    Run->Frames = FramesLeft < untilPacketEnd ? FramesLeft : untilPacketEnd;
    Run->DataValid = Stream->PacketDataValid;
    Run->EndAtStart = EndOfStreamReachedAt(Stream, packet, first);
    Run->EndAtFinish = Run->Frames == untilPacketEnd
                           ? EndOfStreamReachedAt(Stream, packet + 1, 0)
                           : EndOfStreamReachedAt(Stream, packet, first + Run->Frames);
    Run->FramesBeforeEnd = Run->Frames;
    if (Run->EndAtStart) {
        Run->FramesBeforeEnd = 0;
    } else if (Run->EndAtFinish && Stream->EosPacket == packet) {
        // The first frame at which FrameInPacket x BlockAlign reaches EosLength.
        const ULONG endFrame = (Stream->EosLength + Stream->BlockAlign - 1) / Stream->BlockAlign;
        const ULONG before = endFrame - first;
        Run->FramesBeforeEnd = before < Run->Frames ? before : Run->Frames;
    }
}

// DISPATCH_LEVEL, StateLock not held; the tick holds the stream and has begun the packet, so its
// data validity and snapshot check are settled. Reads Frames frames at the play position once
// (silence when the packet holds no client data), upsamples them into the RenderStage after
// *Staged and counts them. A one-packet stream is a loop buffer, so what was read is zeroed and a
// client that stops writing is heard as silence. Every frame of a packet is read before the packet
// completes, and so before the client may reuse its memory.
static VOID PlayRunFrames(PCV_ADAPTIVE_STREAM Stream, ULONG Frames, BOOLEAN DataValid, ULONG* Staged) {
    const ULONG blockAlign = Stream->BlockAlign;
    const SIZE_T runBytes = (SIZE_T)Frames * blockAlign;
    // A word of slack after the run, zeroed, for FrameIsSilent's whole-word reads.
    UCHAR frames[MaxStreamFramesPerMs * MaxStreamFrameBytes + sizeof(ULONG64)];
    NT_ASSERT(Frames <= MaxStreamFramesPerMs);
    RtlZeroMemory(&frames[runBytes], sizeof(ULONG64));
    if (DataValid) {
        PUCHAR source = PacketAudio(Stream, Stream->PacketsCompleted % Stream->PacketCount) +
                        (SIZE_T)Stream->FramesInPacket * blockAlign;
        RtlCopyMemory(frames, source, runBytes);
        if (Stream->PacketCount == 1) {
            RtlZeroMemory(source, runBytes);
        }
    } else {
        RtlZeroMemory(frames, runBytes);
    }

    // One look at each frame's bytes serves both the tail bookkeeping and the statistics.
    const ULONG64 byteMask = FrameByteMask(blockAlign);
    ULONG silentFrames = 0;
    ULONG soundEnd = 0;
    for (ULONG frame = 0; frame < Frames; ++frame) {
        const BOOLEAN frameSilent = FrameIsSilent(&frames[frame * blockAlign], byteMask);
        silentFrames += frameSilent ? 1u : 0u;
        soundEnd = frameSilent ? soundEnd : frame + 1;
    }
    NoteConverterInput(Stream, Frames, soundEnd);

    NT_ASSERT(*Staged + Frames * Stream->RenderConverter.Factor <= RenderStageFrames);
    const ULONG produced = RenderConverterRun(&Stream->RenderConverter, frames, Frames,
                                              &Stream->DeviceContext->RenderStage[*Staged]);
    *Staged += produced;
    if (DataValid) {
        Stream->Statistics.RenderFramesRead += Frames;
        Stream->Statistics.SilentFramesRead += silentFrames;
        if (Stream->PacketCount == 1) {
            Stream->Statistics.LoopBufferFramesRead += Frames;
        }
    } else {
        Stream->Statistics.RenderFramesMissing += Frames;
    }
    Stream->Statistics.CableFramesMoved += produced;
}

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream. The ms is
// played in runs that end at a packet end or at the ms's end, so at most two for a packet of a ms
// or more. Each run takes StateLock once to begin its packet and plan, and once more only when it
// completes the packet; the frames are read, converted and counted outside the lock. The position
// and the packets keep moving at the stream's rate, also after the end of stream, and the flush
// follows the last valid frame within the same EngineTick. Mid-ms the audio stack sees the packet
// clock (CurrentPacket and the completed packet's fields) change only at completions, under the
// lock; the position it reads is the copy EngineTick publishes after the whole ms.
ULONG RenderIntakeTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion,
                       BOOLEAN* RenderEnded) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    ULONG sampleRate = Stream->Format.SampleRate;
    ULONG framesPerMs = sampleRate / 1000;
    ULONG staged = 0;
    *RenderEnded = FALSE;
    if (framesPerMs == 0 || Stream->PacketCount == 0 || Stream->BlockAlign > MaxStreamFrameBytes) {
        return 0;
    }
    NT_ASSERT(Stream->FramesPerPacket != 0 && framesPerMs <= MaxStreamFramesPerMs);

    FrameClock clock;
    StartFrameClock(&clock, TickStartQpc, sampleRate, device->QpcFrequency);
    ULONG64 runStart = TickStartQpc;
    ULONG framesLeft = framesPerMs;
    while (framesLeft > 0) {
        RenderRun run;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
        PlanRenderRunLocked(Stream, runStart, framesLeft, &run);
        KeReleaseSpinLock(&device->StateLock, irql);

        if (run.EndAtStart && !Stream->RenderFlushed) {
            StageEndOfStream(Stream, &staged, RenderEnded);
        }
        if (!Stream->RenderFlushed && run.FramesBeforeEnd > 0) {
            PlayRunFrames(Stream, run.FramesBeforeEnd, run.DataValid, &staged);
        }
        const ULONG64 runEnd = SkipFrameBoundaries(&clock, run.Frames);
        AdvanceStreamFrames(Stream, run.Frames, runEnd, Completion);
        if (run.EndAtFinish && !Stream->RenderFlushed) {
            StageEndOfStream(Stream, &staged, RenderEnded);
        }
        runStart = runEnd; // the next frame begins where the run's last one ends
        framesLeft -= run.Frames;
    }
    return staged;
}
