// The per-frame engine, kept as the engine benchmark's yardstick: this is the engine's capture delivery as it
// was before the engine moved whole runs of frames per lock section (one StateLock section, FIFO pop,
// converter step and position advance per frame). It is not part of the driver: bench/engine builds
// it twice, with the literal converter loops and with the driver's converters, under renamed
// symbols (literal_engine.cpp, per_frame_engine.cpp), so that the block engine is measured against
// it in the same run.
//
// Capture delivery: one engine ms of a capture stream. It always takes exactly 48 CableFrames
// (silence where the CaptureFifo ran dry), so a capture stream records continuously at its own
// rate whether or not anything is rendered.
#include "Source/common/adaptive_acx/cv_engine.h"
#include "dsp/rate_converters.h"

#define CableFramesPerMs (CableSampleRate / 1000u)
#define MaxStreamFrameBytes 8u

static BOOLEAN AnyByteNonZero(const UCHAR* Bytes, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        if (Bytes[i] != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// DISPATCH_LEVEL, StateLock not held; called only by the tick, which holds the stream. The packet
// write needs no lock: while the stream runs only the engine writes its packets.
VOID CaptureDeliveryTick(PCV_ADAPTIVE_STREAM Stream, ULONG64 TickStartQpc, PacketCompletion* Completion) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    ULONG sampleRate = Stream->Format.SampleRate;
    ULONG blockAlign = Stream->BlockAlign;
    if (Stream->PacketCount == 0 || sampleRate == 0 || blockAlign > MaxStreamFrameBytes) {
        return;
    }
    ULONG64 streamFrameQpc = FramesToQpc(1, sampleRate, device->QpcFrequency);
    FrameClock clock;
    StartFrameClock(&clock, TickStartQpc, CableSampleRate, device->QpcFrequency);
    ULONG packetInView = Stream->PacketsCompleted - 1; // forces a lookup for the first frame
    PUCHAR packetAudio = nullptr;

    for (ULONG cableFrame = 1; cableFrame <= CableFramesPerMs; ++cableFrame) {
        ULONG64 frameEnd = NextFrameBoundary(&clock); // end of CableFrame b of the ms
        ULONG fillBefore = Stream->FifoFill;
        CableFrame input = CaptureFifoPop(Stream);
        Stream->Statistics.CableFramesMoved += 1;

        UCHAR working[MaxStreamFrameBytes];
        if (!CaptureConverterStep(&Stream->CaptureConverter, input, working)) {
            continue;
        }
        // The output frame ends with the CableFrame that completed it and began one frame of the
        // stream's rate earlier.
        ULONG64 frameStart = frameEnd - streamFrameQpc;
        LatchPacketStart(Stream, frameStart);

        if (Stream->PacketsCompleted != packetInView) {
            packetInView = Stream->PacketsCompleted;
            packetAudio = PacketAudio(Stream, packetInView % Stream->PacketCount);
        }
        RtlCopyMemory(packetAudio + (SIZE_T)Stream->FramesInPacket * blockAlign, working, blockAlign);

        if (AnyByteNonZero(working, blockAlign)) {
            Stream->Statistics.CaptureNonSilentFrames += 1;
        } else {
            Stream->Statistics.CaptureSilentFrames += 1;
        }
        Stream->Statistics.CaptureFramesWritten += 1;
        if (fillBefore == 0) {
            if (Stream->FifoDrain) {
                Stream->Statistics.CaptureDrainFrames += 1;
            } else {
                Stream->Statistics.CaptureUnderrunFrames += 1;
            }
        }
        AdvanceStreamFrame(Stream, frameEnd, Completion);
    }
}
