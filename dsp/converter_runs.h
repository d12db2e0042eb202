// Runs of converter steps: the engine moves a whole stretch of a packet per call instead of one
// frame, with the filter kernels chosen once per run. Each run gives exactly what the same number
// of single steps gives (values, counters, converter state), so a stream may mix both.
#pragma once

#include "dsp_types.h"

// Any IRQL; the caller owns the converter. Frames frames of the converter's format, packed at
// Input, become CableFrames at Output (room for Frames x 3); returns how many were written: Frames
// x Factor, or 0 for a converter that is not configured.
ULONG RenderConverterRun(RenderConverter* Converter, const UCHAR* Input, ULONG Frames, CableFrame* Output);

// Any IRQL; the caller owns the converter. The same as Frames steps over a zeroed input frame (the
// end-of-stream flush): Frames x Factor CableFrames at Output, or 0 for a converter that is not
// configured.
ULONG RenderConverterSilenceRun(RenderConverter* Converter, ULONG Frames, CableFrame* Output);

// Any IRQL; the caller owns the converter. Count CableFrames go in; each frame the converter
// completes is encoded and packed at Output (room for Count frames of up to 8 bytes), and
// CompletedBy[k] (room for Count entries) receives the index of the CableFrame that completed
// output frame k. Returns the number of frames written.
ULONG CaptureConverterRun(CaptureConverter* Converter, const CableFrame* Input, ULONG Count, UCHAR* Output,
                          ULONG* CompletedBy);
