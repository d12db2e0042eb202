// Render (decode + polyphase interpolation) and capture (decimation + encode) converters between
// a stream's format and the 48 kHz stereo CableFrame, with their Q30 coefficient tables.
#pragma once

#include "dsp_types.h"
#include "filter_kernels.h"

extern const LONG Down2Taps[DecimationTaps];
extern const LONG Down3Taps[DecimationTaps];
extern const LONG Up2Phases[2][InterpolationPhaseTaps];
extern const LONG Up3Phases[3][InterpolationPhaseTaps];

BOOLEAN InitRenderConverter(RenderConverter* Converter, const StreamFormat* Format);
BOOLEAN InitCaptureConverter(CaptureConverter* Converter, const StreamFormat* Format);

// Returns the number of CableFrames written to Output (room for 3): 0 when not configured, else Factor.
ULONG RenderConverterStep(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output);

// Returns TRUE when one output frame (at most 8 bytes) was written.
BOOLEAN CaptureConverterStep(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output);

// The same steps with the filters of a given kernel set. The two above use the active set, but
// SSE4.1 where that is AVX2, since they may run where no AVX state is saved; AVX2 here only inside
// a FilterKernelScope that saved it (tests and benchmarks).
// Any IRQL. The set the two plain steps use right now.
FilterKernelSet ConverterStepKernels(VOID);
ULONG RenderConverterStepUsing(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output,
                               FilterKernelSet Kernels);
BOOLEAN CaptureConverterStepUsing(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output,
                                  FilterKernelSet Kernels);

// The steps' filter halves over runs of frames, for runs that decode or encode many frames at
// once, with the kernel set and the filter chosen once per run. Render: Count frames already
// decoded (and counted in FramesIn) become Count x Factor CableFrames at Output (counted in
// FramesOut). Capture: Count CableFrames taken (counted in FramesIn) complete the output frames
// written at Completed (room for Count), neither encoded nor counted in FramesOut; CompletedBy[k]
// is the index in Input of the CableFrame that completed frame k; returns how many. Splitting a
// run anywhere gives the same values, counters, history and phase. Only for a configured converter.
ULONG RenderConverterFilterRun(RenderConverter* Converter, const CableFrame* Frames, ULONG Count,
                               CableFrame* Output, FilterKernelSet Kernels);
ULONG CaptureConverterFilterRun(CaptureConverter* Converter, const CableFrame* Input, ULONG Count,
                                CableFrame* Completed, ULONG* CompletedBy, FilterKernelSet Kernels);

CableFrame FirFilterFrame(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* Taps,
                          ULONG TapCount, ConversionCounters* Counters);
