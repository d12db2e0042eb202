// The per-frame engine (per_frame_reference/) with the literal converter loops: the FIR walks its
// circular history one tap at a time with a wrap test per tap, exactly as the filter is defined.
// It is the benchmark's yardstick (LiteralEngineTimerCallback). The literal steps themselves are
// the dsp tests' reference loops (tests/dsp/literal_converters.cpp), built into the same library,
// so the benchmark measures the very code the tests hold the driver's converters to.
#define RenderConverterStep LiteralRenderConverterStep
#define CaptureConverterStep LiteralCaptureConverterStep
#define PER_FRAME_PREFIX Literal

#include "per_frame_reference/per_frame_engine.h"
