/*
 * Plain scalar versions of one FIR output frame and of one step of the render and capture rate
 * converters, built on the driver's sample decoder and encoder, tap tables and converter records.
 * LiteralRenderConverterStep and LiteralCaptureConverterStep both call LiteralFirFilterFrame over
 * the converter's history ring, and LiteralFirFilterFrame calls LiteralRound for each channel.
 * Each step updates the converter's history index, phase and counters in place, so successive
 * calls on one converter must follow stream order.
 */
#include "literal_converters.h"

#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"

namespace {

// Treats Sum as a value scaled by 2^30 and rounds halves away from zero. For example, Sum = 3<<29
// (1.5) gives (3<<29 + 1<<29) >> 30 = 2, and Sum = -(3<<29) gives -((1<<29 + 3<<29) >> 30) = -2.
// Results outside the 32-bit range are clamped, and each clamp adds one clipped sample.
LONG LiteralRound(LONG64 Sum, ConversionCounters* Counters) {
    const LONG64 half = LONG64{1} << 29;
    const LONG64 y = Sum >= 0 ? (Sum + half) >> 30 : -((half - Sum) >> 30);
    if (y > 2147483647) {
        Counters->ClippedSamples += 1;
        return 2147483647;
    }
    if (y < -2147483647 - 1) {
        Counters->ClippedSamples += 1;
        return -2147483647 - 1;
    }
    return static_cast<LONG>(y);
}

} // namespace

CableFrame LiteralFirFilterFrame(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* Taps,
                                 ULONG TapCount, ConversionCounters* Counters) {
    LONG64 left = 0;
    LONG64 right = 0;
    ULONG i = Newest;
    // Walks the ring backwards from Newest and wraps from 0 to Length - 1, so tap k multiplies the
    // frame k steps older than the newest. The 64-bit sums hold each 32-bit by 32-bit product.
    for (ULONG k = 0; k < TapCount; ++k) {
        left += static_cast<LONG64>(History[i].Left) * Taps[k];
        right += static_cast<LONG64>(History[i].Right) * Taps[k];
        i = (i == 0) ? Length - 1 : i - 1;
    }
    CableFrame out;
    out.Left = LiteralRound(left, Counters);
    out.Right = LiteralRound(right, Counters);
    return out;
}

ULONG LiteralRenderConverterStep(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output) {
    // A factor of 0 produces no frames and leaves the counters untouched.
    if (Converter->Factor == 0) {
        return 0;
    }
    const ULONG type = Converter->Format.SampleType;
    const LONG left = DecodeSample(Input, type, &Converter->Counters);
    // A mono input frame is copied to both channels. In a stereo frame the right sample starts
    // BytesPerSample bytes after the left.
    const LONG right = Converter->Format.Channels == 2
                           ? DecodeSample(Input + BytesPerSample(type), type, &Converter->Counters)
                           : left;
    Converter->Counters.FramesIn += 1;
    // Pass-through at factor 1 bypasses the history ring entirely.
    if (Converter->Factor == 1) {
        Output[0].Left = left;
        Output[0].Right = right;
        Converter->Counters.FramesOut += 1;
        return 1;
    }
    // The index moves forward before the write, so HistoryIndex always names the newest frame when
    // the filter reads from it.
    Converter->HistoryIndex = (Converter->HistoryIndex + 1) % RenderHistoryFrames;
    Converter->History[Converter->HistoryIndex].Left = left;
    Converter->History[Converter->HistoryIndex].Right = right;
    // One output frame per phase, so Output needs room for Factor frames. Any factor other than 2
    // uses the three-phase table.
    for (ULONG phase = 0; phase < Converter->Factor; ++phase) {
        const LONG* taps = Converter->Factor == 2 ? Up2Phases[phase] : Up3Phases[phase];
        Output[phase] =
            LiteralFirFilterFrame(Converter->History, Converter->HistoryIndex, RenderHistoryFrames, taps,
                                  InterpolationPhaseTaps, &Converter->Counters);
    }
    Converter->Counters.FramesOut += Converter->Factor;
    return Converter->Factor;
}

BOOLEAN LiteralCaptureConverterStep(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output) {
    if (Converter->Factor == 0) {
        return FALSE;
    }
    Converter->Counters.FramesIn += 1;
    if (Converter->Factor == 1) {
        EncodeFrame(Frame, Converter->Format.Channels, Converter->Format.SampleType, Output,
                    &Converter->Counters);
        Converter->Counters.FramesOut += 1;
        return TRUE;
    }
    // Every input frame enters the history, but a frame is encoded only on the Factor-th call.
    // Phase counts the calls since the last output and returns to 0 when a frame is written.
    Converter->HistoryIndex = (Converter->HistoryIndex + 1) % CaptureHistoryFrames;
    Converter->History[Converter->HistoryIndex] = Frame;
    Converter->Phase += 1;
    if (Converter->Phase < Converter->Factor) {
        return FALSE;
    }
    Converter->Phase = 0;
    const LONG* taps = Converter->Factor == 2 ? Down2Taps : Down3Taps;
    const CableFrame y =
        LiteralFirFilterFrame(Converter->History, Converter->HistoryIndex, CaptureHistoryFrames, taps,
                              DecimationTaps, &Converter->Counters);
    EncodeFrame(y, Converter->Format.Channels, Converter->Format.SampleType, Output, &Converter->Counters);
    Converter->Counters.FramesOut += 1;
    return TRUE;
}
