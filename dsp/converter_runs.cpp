// Runs of converter steps for the engine tick at DISPATCH_LEVEL: integer-only, no allocation, no
// locks of their own. The kernel set is read once per run; a run never spans a change of set,
// which happens only with no converter running.
#include "converter_runs.h"
#include "rate_converters.h"
#include "sample_codecs.h"

namespace {

// Bytes of one frame of the converter's format.
ULONG FrameBytes(const StreamFormat* Format) {
    return Format->Channels * BytesPerSample(Format->SampleType);
}

} // namespace

ULONG RenderConverterRun(RenderConverter* Converter, const UCHAR* Input, ULONG Frames, CableFrame* Output) {
    if (Converter->Factor == 0) {
        return 0;
    }
    const FilterKernelSet kernels = ConverterStepKernels();
    const ULONG frameBytes = FrameBytes(&Converter->Format);
    ULONG produced = 0;
    for (ULONG frame = 0; frame < Frames; ++frame) {
        produced += RenderConverterStepUsing(Converter, Input + (SIZE_T)frame * frameBytes, Output + produced,
                                             kernels);
    }
    return produced;
}

ULONG CaptureConverterRun(CaptureConverter* Converter, const CableFrame* Input, ULONG Count, UCHAR* Output,
                          ULONG* CompletedBy) {
    if (Converter->Factor == 0) {
        return 0;
    }
    const FilterKernelSet kernels = ConverterStepKernels();
    const ULONG frameBytes = FrameBytes(&Converter->Format);
    ULONG written = 0;
    for (ULONG index = 0; index < Count; ++index) {
        if (CaptureConverterStepUsing(Converter, Input[index], Output + (SIZE_T)written * frameBytes,
                                      kernels)) {
            CompletedBy[written] = index;
            written += 1;
        }
    }
    return written;
}
