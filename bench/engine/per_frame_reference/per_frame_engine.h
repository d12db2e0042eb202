// Builds the per-frame engine of this folder, together with the engine files whose work reaches it
// (the device tick, the skip and the converter re-initialisations), under names that begin with
// PER_FRAME_PREFIX, so that several copies and the driver's own engine live in one program. The
// CaptureFifo, time arithmetic and render snapshots are the driver's own. Include it once per copy,
// in a file of its own, after defining PER_FRAME_PREFIX (and, for other converters, renaming
// RenderConverterStep and CaptureConverterStep).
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

#include "Source/common/adaptive_acx/cv_engine.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"

// The per-frame packet clock's advance, which the driver no longer has.
VOID AdvanceStreamFrame(PCV_ADAPTIVE_STREAM Stream, ULONG64 FrameEndQpc, PacketCompletion* Completion);

#include "packet_clock.cpp"
#include "render_intake.cpp"
#include "capture_delivery.cpp"
#include "Source/common/adaptive_acx/converter_reinit.cpp"
#include "Source/common/adaptive_acx/skip_ahead.cpp"
#include "Source/common/adaptive_acx/device_tick.cpp"
