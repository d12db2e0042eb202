// Builds the per-frame engine of this folder, together with the engine files whose work reaches it
// (the device tick, the skip and the converter re-initialisations), under names that begin with
// PER_FRAME_PREFIX, so that several copies and the driver's own engine live in one program. The
// CaptureFifo, time arithmetic and render snapshots are the driver's own. Include it once per copy,
// in a file of its own, after defining PER_FRAME_PREFIX and either PER_FRAME_OWN_CONVERTERS (the
// converter steps and codecs of this folder, as they were then) or names for other converter steps
// in place of RenderConverterStep and CaptureConverterStep.
#pragma once

#define CV_PER_FRAME_JOIN_TOKENS(Prefix, Name) Prefix##Name
#define CV_PER_FRAME_JOIN(Prefix, Name) CV_PER_FRAME_JOIN_TOKENS(Prefix, Name)
// A name inside its own definition is not expanded again, so each line below renames Name alone.
#define CV_PER_FRAME_NAME(Name) CV_PER_FRAME_JOIN(PER_FRAME_PREFIX, Name)

#define EngineTimerCallback CV_PER_FRAME_NAME(EngineTimerCallback)
#define SkipStreamAhead CV_PER_FRAME_NAME(SkipStreamAhead)
#define PublishStreamPosition CV_PER_FRAME_NAME(PublishStreamPosition)
#define RenderIntakeTick CV_PER_FRAME_NAME(RenderIntakeTick)
#define FlushRenderConverter CV_PER_FRAME_NAME(FlushRenderConverter)
#define CaptureDeliveryTick CV_PER_FRAME_NAME(CaptureDeliveryTick)
#define ReinitRenderConverter CV_PER_FRAME_NAME(ReinitRenderConverter)
#define ReinitCaptureConverter CV_PER_FRAME_NAME(ReinitCaptureConverter)
#define LatchPacketStart CV_PER_FRAME_NAME(LatchPacketStart)
#define AdvanceStreamFrame CV_PER_FRAME_NAME(AdvanceStreamFrame)
#define PacketAudio CV_PER_FRAME_NAME(PacketAudio)

#ifdef PER_FRAME_OWN_CONVERTERS
// The converter steps and codecs of the same time, in place of the driver's.
#define InitRenderConverter CV_PER_FRAME_NAME(InitRenderConverter)
#define InitCaptureConverter CV_PER_FRAME_NAME(InitCaptureConverter)
#define RenderConverterStep CV_PER_FRAME_NAME(RenderConverterStep)
#define CaptureConverterStep CV_PER_FRAME_NAME(CaptureConverterStep)
#define RenderConverterStepUsing CV_PER_FRAME_NAME(RenderConverterStepUsing)
#define CaptureConverterStepUsing CV_PER_FRAME_NAME(CaptureConverterStepUsing)
#define BytesPerSample CV_PER_FRAME_NAME(BytesPerSample)
#define DecodeSample CV_PER_FRAME_NAME(DecodeSample)
#define EncodeSample CV_PER_FRAME_NAME(EncodeSample)
#define EncodeFrame CV_PER_FRAME_NAME(EncodeFrame)
#define FloatBitsFromFixed CV_PER_FRAME_NAME(FloatBitsFromFixed)
#endif

#include "Source/common/adaptive_acx/cv_engine.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"

// The per-frame packet clock's advance, which the driver no longer has.
VOID AdvanceStreamFrame(PCV_ADAPTIVE_STREAM Stream, ULONG64 FrameEndQpc, PacketCompletion* Completion);

#ifdef PER_FRAME_OWN_CONVERTERS
#include "sample_codecs.cpp"
#include "rate_converters.cpp"
#endif
#include "packet_clock.cpp"
#include "render_intake.cpp"
#include "capture_delivery.cpp"
#include "Source/common/adaptive_acx/converter_reinit.cpp"
#include "Source/common/adaptive_acx/skip_ahead.cpp"
#include "Source/common/adaptive_acx/device_tick.cpp"
