// A second copy of the engine whose converter steps are the literal loops: the FIR walks its
// circular history one tap at a time with a wrap test per tap, exactly as the filter is defined.
// The engine files whose work reaches the converters are compiled here once more under other
// names (Literal...), so the benchmark can run the same callback with either converter in one
// program; the rest of the engine (time, CaptureFifo, packet clock, snapshots) is shared.
#define RenderConverterStep LiteralRenderConverterStep
#define CaptureConverterStep LiteralCaptureConverterStep
#define EngineTimerCallback LiteralEngineTimerCallback
#define SkipStreamAhead LiteralSkipStreamAhead
#define PublishStreamPosition LiteralPublishStreamPosition
#define RenderIntakeTick LiteralRenderIntakeTick
#define FlushRenderConverter LiteralFlushRenderConverter
#define CaptureDeliveryTick LiteralCaptureDeliveryTick
#define ReinitRenderConverter LiteralReinitRenderConverter
#define ReinitCaptureConverter LiteralReinitCaptureConverter

#include "Source/common/adaptive_acx/cv_engine.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"

static CableFrame LiteralFirFilterFrame(const CableFrame* History, ULONG Newest, ULONG Length,
                                        const LONG* Taps, ULONG TapCount, ConversionCounters* Counters) {
    LONG64 sums[2] = {0, 0};
    ULONG position = Newest;
    for (ULONG k = 0; k < TapCount; ++k) {
        sums[0] += (LONG64)History[position].Left * Taps[k];
        sums[1] += (LONG64)History[position].Right * Taps[k];
        position = position == 0 ? Length - 1 : position - 1;
    }
    LONG values[2];
    for (ULONG channel = 0; channel < 2; ++channel) {
        LONG64 acc = sums[channel];
        LONG64 rounded = acc >= 0 ? (acc + (1ll << 29)) >> 30 : -(((1ll << 29) - acc) >> 30);
        if (rounded > 2147483647ll) {
            rounded = 2147483647ll;
            Counters->ClippedSamples += 1;
        } else if (rounded < -2147483648ll) {
            rounded = -2147483648ll;
            Counters->ClippedSamples += 1;
        }
        values[channel] = (LONG)rounded;
    }
    CableFrame frame = {values[0], values[1]};
    return frame;
}

ULONG RenderConverterStep(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output) {
    if (Converter->Factor == 0) {
        return 0;
    }
    ULONG type = Converter->Format.SampleType;
    LONG left = DecodeSample(Input, type, &Converter->Counters);
    LONG right = Converter->Format.Channels == 2
                     ? DecodeSample(Input + BytesPerSample(type), type, &Converter->Counters)
                     : left;
    Converter->Counters.FramesIn += 1;
    if (Converter->Factor == 1) {
        Output[0].Left = left;
        Output[0].Right = right;
        Converter->Counters.FramesOut += 1;
        return 1;
    }
    Converter->HistoryIndex = (Converter->HistoryIndex + 1) % RenderHistoryFrames;
    Converter->History[Converter->HistoryIndex].Left = left;
    Converter->History[Converter->HistoryIndex].Right = right;
    for (ULONG phase = 0; phase < Converter->Factor; ++phase) {
        const LONG* taps = Converter->Factor == 2 ? Up2Phases[phase] : Up3Phases[phase];
        Output[phase] =
            LiteralFirFilterFrame(Converter->History, Converter->HistoryIndex, RenderHistoryFrames, taps,
                                  InterpolationPhaseTaps, &Converter->Counters);
    }
    Converter->Counters.FramesOut += Converter->Factor;
    return Converter->Factor;
}

BOOLEAN CaptureConverterStep(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output) {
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
    Converter->HistoryIndex = (Converter->HistoryIndex + 1) % CaptureHistoryFrames;
    Converter->History[Converter->HistoryIndex] = Frame;
    Converter->Phase += 1;
    if (Converter->Phase < Converter->Factor) {
        return FALSE;
    }
    Converter->Phase = 0;
    const LONG* taps = Converter->Factor == 2 ? Down2Taps : Down3Taps;
    CableFrame filtered =
        LiteralFirFilterFrame(Converter->History, Converter->HistoryIndex, CaptureHistoryFrames, taps,
                              DecimationTaps, &Converter->Counters);
    EncodeFrame(filtered, Converter->Format.Channels, Converter->Format.SampleType, Output,
                &Converter->Counters);
    Converter->Counters.FramesOut += 1;
    return TRUE;
}

#include "Source/common/adaptive_acx/converter_reinit.cpp"
#include "Source/common/adaptive_acx/render_intake.cpp"
#include "Source/common/adaptive_acx/capture_delivery.cpp"
#include "Source/common/adaptive_acx/skip_ahead.cpp"
#include "Source/common/adaptive_acx/device_tick.cpp"
