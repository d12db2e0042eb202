// The converters' filter and steps written the plain way: one tap at a time with a wrap test per
// tap, every phase over all its taps. The driver's loops must give exactly these results. Kept
// free of the standard library and of floating point so that the benchmark can compile it with
// the driver's flags next to the code it is compared with.
#pragma once

#include "dsp/dsp_types.h"

CableFrame LiteralFirFilterFrame(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* Taps,
                                 ULONG TapCount, ConversionCounters* Counters);
ULONG LiteralRenderConverterStep(RenderConverter* Converter, const UCHAR* Input, CableFrame* Output);
BOOLEAN LiteralCaptureConverterStep(CaptureConverter* Converter, CableFrame Frame, UCHAR* Output);
