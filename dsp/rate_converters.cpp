// The per-stream converters between a stream's format and the 48 kHz stereo CableFrame. Steps run
// in the engine tick at DISPATCH_LEVEL: integer-only, no allocation, no locks of their own (one
// converter is never used by two threads at once).
#include "rate_converters.h"
#include "converter_filters.h"
#include "filter_kernels.h"
#include "sample_codecs.h"

namespace {

BOOLEAN IsSupportedFormat(const StreamFormat* Format) {
    const BOOLEAN rateOk =
        Format->SampleRate == 16000 || Format->SampleRate == 24000 || Format->SampleRate == CableSampleRate;
    const BOOLEAN channelsOk = Format->Channels == 1 || Format->Channels == 2;
    const BOOLEAN typeOk = Format->SampleType >= SampleTypePcm16 && Format->SampleType <= SampleTypeFloat32;
    return rateOk && channelsOk && typeOk;
}

// Both directions start from nothing: a converter reused for a new format keeps no history or
// counters of the old one.
template <class ConverterType> BOOLEAN InitConverter(ConverterType* Converter, const StreamFormat* Format) {
    RtlZeroMemory(Converter, sizeof(*Converter));
    if (!IsSupportedFormat(Format)) {
        return FALSE;
    }
    Converter->Format = *Format;
    Converter->Factor = CableSampleRate / Format->SampleRate;
    return TRUE;
}

// ">=" rather than "==" keeps even a damaged index inside the history.
ULONG NextSlot(ULONG Index, ULONG Length) {
    return Index + 1 >= Length ? 0 : Index + 1;
}

// The filters of one kernel set. The AVX2 kernels are measurement code: the Linux build links them
// for the tests and benchmarks (CV_WITH_AVX2_KERNELS), the kit's project leaves them out.
VOID Interpolate(ULONG Factor, const CableFrame* History, ULONG Newest, CableFrame* Output,
                 ConversionCounters* Counters, FilterKernelSet Kernels) {
    if (Factor == 2) {
        switch (Kernels) {
#ifdef CV_WITH_AVX2_KERNELS
            case FilterKernelsAvx2:
                return InterpolateFactor2Avx2(History, Newest, Output, Counters);
#endif
            case FilterKernelsSse41:
                return InterpolateFactor2Sse41(History, Newest, Output, Counters);
            default:
                return InterpolateFactor2(History, Newest, Output, Counters);
        }
    }
    switch (Kernels) {
#ifdef CV_WITH_AVX2_KERNELS
        case FilterKernelsAvx2:
            return InterpolateFactor3Avx2(History, Newest, Output, Counters);
#endif
        case FilterKernelsSse41:
            return InterpolateFactor3Sse41(History, Newest, Output, Counters);
        default:
            return InterpolateFactor3(History, Newest, Output, Counters);
    }
}

CableFrame Decimate(const CableFrame* History, ULONG Newest, const LONG* Taps, ConversionCounters* Counters,
                    FilterKernelSet Kernels) {
    switch (Kernels) {
#ifdef CV_WITH_AVX2_KERNELS
        case FilterKernelsAvx2:
            return DecimateFrameAvx2(History, Newest, Taps, Counters);
#endif
        case FilterKernelsSse41:
            return DecimateFrameSse41(History, Newest, Taps, Counters);
        default:
            return DecimateFrame(History, Newest, Taps, Counters);
    }
}

} // namespace

// Any IRQL. Outside a FilterKernelScope no AVX state is saved, so the plain steps go no wider than
// SSE4.1.
FilterKernelSet ConverterStepKernels(VOID) {
    const FilterKernelSet active = ActiveFilterKernels();
    return active == FilterKernelsAvx2 ? FilterKernelsSse41 : active;
}

// Any IRQL; the caller owns the converter. A refused format leaves it zeroed and inert.
BOOLEAN InitRenderConverter(RenderConverter* Converter, const StreamFormat* Format) {
    return InitConverter(Converter, Format);
}

// Any IRQL; the caller owns the converter. A refused format leaves it zeroed and inert.
BOOLEAN InitCaptureConverter(CaptureConverter* Converter, const StreamFormat* Format) {
    return InitConverter(Converter, Format);
}

// Any IRQL; the caller owns the converter. Reads one frame of the converter's format at Input.
ULONG RenderConverterStep(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output) {
    return RenderConverterStepUsing(Converter, Input, Output, ConverterStepKernels());
}

// Up to DISPATCH_LEVEL, inside a FilterKernelScope whose set is Kernels when that is AVX2; the
// caller owns the converter.
ULONG RenderConverterStepUsing(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output,
                               FilterKernelSet Kernels) {
    if (Converter->Factor == 0) {
        return 0;
    }
    const ULONG sampleType = Converter->Format.SampleType;
    CableFrame frame;
    frame.Left = DecodeSample(Input, sampleType, &Converter->Counters);
    frame.Right = Converter->Format.Channels == 2
                      ? DecodeSample(Input + BytesPerSample(sampleType), sampleType, &Converter->Counters)
                      : frame.Left;
    Converter->Counters.FramesIn += 1;
    return RenderConverterFilterRun(Converter, &frame, 1, Output, Kernels);
}

// Up to DISPATCH_LEVEL, as RenderConverterStepUsing; the converter is configured. The history
// index lives in a local for the run: the kernels write the counters through a pointer into the
// same record.
ULONG RenderConverterFilterRun(RenderConverter* Converter, const CableFrame* Frames, ULONG Count,
                               CableFrame* Output, FilterKernelSet Kernels) {
    const ULONG factor = Converter->Factor;
    if (factor == 1) {
        RtlCopyMemory(Output, Frames, (SIZE_T)Count * sizeof(CableFrame));
        Converter->Counters.FramesOut += Count;
        return Count;
    }
    ULONG newest = Converter->HistoryIndex;
    for (ULONG frame = 0; frame < Count; ++frame) {
        newest = NextSlot(newest, RenderHistoryFrames);
        Converter->History[newest] = Frames[frame];
        Interpolate(factor, Converter->History, newest, Output + (SIZE_T)frame * factor, &Converter->Counters,
                    Kernels);
    }
    Converter->HistoryIndex = newest;
    Converter->Counters.FramesOut += (ULONG64)Count * factor;
    return Count * factor;
}

// Any IRQL; the caller owns the converter. Writes at most one frame (up to 8 bytes) at Output.
BOOLEAN CaptureConverterStep(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output) {
    return CaptureConverterStepUsing(Converter, Frame, Output, ConverterStepKernels());
}

// Up to DISPATCH_LEVEL, inside a FilterKernelScope whose set is Kernels when that is AVX2; the
// caller owns the converter.
BOOLEAN CaptureConverterStepUsing(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output,
                                  FilterKernelSet Kernels) {
    if (Converter->Factor == 0) {
        return FALSE;
    }
    CableFrame result;
    ULONG completedBy;
    if (CaptureConverterFilterRun(Converter, &Frame, 1, &result, &completedBy, Kernels) == 0) {
        return FALSE;
    }
    EncodeFrame(result, Converter->Format.Channels, Converter->Format.SampleType, Output,
                &Converter->Counters);
    Converter->Counters.FramesOut += 1;
    return TRUE;
}

// Up to DISPATCH_LEVEL, as CaptureConverterStepUsing; the converter is configured. History index
// and phase live in locals for the run, as in RenderConverterFilterRun.
ULONG CaptureConverterFilterRun(CaptureConverter* Converter, const CableFrame* Input, ULONG Count,
                                CableFrame* Completed, ULONG* CompletedBy, FilterKernelSet Kernels) {
    const ULONG factor = Converter->Factor;
    Converter->Counters.FramesIn += Count;
    if (factor == 1) {
        RtlCopyMemory(Completed, Input, (SIZE_T)Count * sizeof(CableFrame));
        for (ULONG index = 0; index < Count; ++index) {
            CompletedBy[index] = index;
        }
        return Count;
    }
    const LONG* taps = factor == 2 ? Down2Taps : Down3Taps;
    ULONG newest = Converter->HistoryIndex;
    ULONG phase = Converter->Phase;
    ULONG completed = 0;
    for (ULONG index = 0; index < Count; ++index) {
        newest = NextSlot(newest, CaptureHistoryFrames);
        Converter->History[newest] = Input[index];
        if (++phase < factor) {
            continue;
        }
        phase = 0;
        Completed[completed] = Decimate(Converter->History, newest, taps, &Converter->Counters, Kernels);
        CompletedBy[completed] = index;
        completed += 1;
    }
    Converter->HistoryIndex = newest;
    Converter->Phase = phase;
    return completed;
}
