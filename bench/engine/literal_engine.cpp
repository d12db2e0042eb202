// A second copy of the engine whose converter steps are the literal loops: the FIR walks its
// circular history one tap at a time with a wrap test per tap, exactly as the filter is defined.
// The engine files whose work reaches the converters are compiled here once more under other
// names (Literal...), so the benchmark can run the same callback with either converter in one
// program; the rest of the engine (time, CaptureFifo, packet clock, snapshots) is shared. The
// literal steps themselves are the dsp tests' reference loops (tests/dsp/literal_converters.cpp),
// built into the same library, so the benchmark measures the very code the tests hold the
// driver's converters to.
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

#include "Source/common/adaptive_acx/converter_reinit.cpp"
#include "Source/common/adaptive_acx/render_intake.cpp"
#include "Source/common/adaptive_acx/capture_delivery.cpp"
#include "Source/common/adaptive_acx/skip_ahead.cpp"
#include "Source/common/adaptive_acx/device_tick.cpp"
