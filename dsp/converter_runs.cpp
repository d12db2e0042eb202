// Runs of converter steps for the engine tick at DISPATCH_LEVEL: integer-only, no allocation, no
// locks of their own. A run decodes or encodes its frames in batches, with the sample type and the
// kernel set chosen once, and leaves the filtering to the converters' own filter halves, a batch at a
// time. The kernel set never changes during a run: it changes only with no converter running.
#include "converter_runs.h"
#include "rate_converters.h"
#include "sample_codecs.h"

// Frames decoded or encoded per batch: one engine ms at 48 kHz, so a run of the engine is one batch.
#define RunBatchFrames 48u

ULONG RenderConverterRun(RenderConverter* Converter, const UCHAR* Input, ULONG Frames, CableFrame* Output) {
    const ULONG factor = Converter->Factor;
    if (factor == 0) {
        return 0;
    }
    const ULONG channels = Converter->Format.Channels;
    const ULONG sampleType = Converter->Format.SampleType;
    Converter->Counters.FramesIn += Frames;
    if (factor == 1) {
        DecodeFrames(Input, Frames, channels, sampleType, Output, &Converter->Counters);
        Converter->Counters.FramesOut += Frames;
        return Frames;
    }
    const FilterKernelSet kernels = ConverterStepKernels();
    const ULONG frameBytes = channels * BytesPerSample(sampleType);
    CableFrame decoded[RunBatchFrames];
    ULONG produced = 0;
    for (ULONG done = 0; done < Frames;) {
        const ULONG batch = Frames - done < RunBatchFrames ? Frames - done : RunBatchFrames;
        DecodeFrames(Input + (SIZE_T)done * frameBytes, batch, channels, sampleType, decoded,
                     &Converter->Counters);
        produced += RenderConverterFilterRun(Converter, decoded, batch, Output + produced, kernels);
        done += batch;
    }
    return produced;
}

// A zeroed sample decodes to 0 in every sample type and counts nothing, so the silence goes to the
// filter as zero CableFrames with no decode.
ULONG RenderConverterSilenceRun(RenderConverter* Converter, ULONG Frames, CableFrame* Output) {
    static const CableFrame silence[RunBatchFrames] = {};
    if (Converter->Factor == 0) {
        return 0;
    }
    const FilterKernelSet kernels = ConverterStepKernels();
    Converter->Counters.FramesIn += Frames;
    ULONG produced = 0;
    for (ULONG done = 0; done < Frames;) {
        const ULONG batch = Frames - done < RunBatchFrames ? Frames - done : RunBatchFrames;
        produced += RenderConverterFilterRun(Converter, silence, batch, Output + produced, kernels);
        done += batch;
    }
    return produced;
}

ULONG CaptureConverterRun(CaptureConverter* Converter, const CableFrame* Input, ULONG Count, UCHAR* Output,
                          ULONG* CompletedBy) {
    const ULONG factor = Converter->Factor;
    if (factor == 0) {
        return 0;
    }
    const ULONG channels = Converter->Format.Channels;
    const ULONG sampleType = Converter->Format.SampleType;
    if (factor == 1) {
        Converter->Counters.FramesIn += Count;
        EncodeFrames(Input, Count, channels, sampleType, Output, &Converter->Counters);
        Converter->Counters.FramesOut += Count;
        for (ULONG index = 0; index < Count; ++index) {
            CompletedBy[index] = index;
        }
        return Count;
    }
    const FilterKernelSet kernels = ConverterStepKernels();
    const ULONG frameBytes = channels * BytesPerSample(sampleType);
    // A batch of input completes at most RunBatchFrames frames, as the factor is at least 2.
    CableFrame completed[RunBatchFrames];
    ULONG written = 0;
    for (ULONG done = 0; done < Count;) {
        const ULONG batch = Count - done < 2 * RunBatchFrames ? Count - done : 2 * RunBatchFrames;
        const ULONG made = CaptureConverterFilterRun(Converter, Input + done, batch, completed,
                                                     CompletedBy + written, kernels);
        EncodeFrames(completed, made, channels, sampleType, Output + (SIZE_T)written * frameBytes,
                     &Converter->Counters);
        for (ULONG k = 0; k < made; ++k) {
            CompletedBy[written + k] += done;
        }
        written += made;
        done += batch;
    }
    Converter->Counters.FramesOut += written;
    return written;
}
