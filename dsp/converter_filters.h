// The filters of the converter steps, specialised for the shapes of the four coefficient tables.
// Each gives exactly what FirFilterFrame gives over the full table or phase (same values, same
// ClippedSamples), with the work that the table's zeros and symmetry make unnecessary left out.
#pragma once

#include "dsp_types.h"

// One decimated frame over all 193 taps of a symmetric decimation table (Down2Taps or Down3Taps).
CableFrame DecimateFrame(const CableFrame* History, ULONG Newest, const LONG* Taps,
                         ConversionCounters* Counters);

// The two phases of Up2Phases, phase 0 first, over a history of RenderHistoryFrames.
VOID InterpolateFactor2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                        ConversionCounters* Counters);

// The three phases of Up3Phases, phase 0 first, over a history of RenderHistoryFrames.
VOID InterpolateFactor3(const CableFrame* History, ULONG Newest, CableFrame* Output,
                        ConversionCounters* Counters);

// The same three filters as SSE4.1 integer vector code (fir_kernels_sse41.cpp): identical results
// and counts. Only for a processor with SSE4.1, and only once PrepareSse41FilterTaps has laid out
// their taps; filter_kernels.h chooses.
//
// PASSIVE_LEVEL, SSE4.1 present, before the first SSE4.1 filter runs: the kernel choice calls it
// whenever it makes SSE4.1 usable. The first call writes the laid-out taps, later calls nothing,
// so a call while converters run changes no memory they read.
VOID PrepareSse41FilterTaps(VOID);
CableFrame DecimateFrameSse41(const CableFrame* History, ULONG Newest, const LONG* Taps,
                              ConversionCounters* Counters);
VOID InterpolateFactor2Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters);
VOID InterpolateFactor3Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters);

// And as AVX2 integer vector code (fir_kernels_avx2.cpp): only for a processor with AVX2, and only
// inside a saved AVX state (a FilterKernelScope that chose AVX2).
CableFrame DecimateFrameAvx2(const CableFrame* History, ULONG Newest, const LONG* Taps,
                             ConversionCounters* Counters);
VOID InterpolateFactor2Avx2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                            ConversionCounters* Counters);
VOID InterpolateFactor3Avx2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                            ConversionCounters* Counters);
