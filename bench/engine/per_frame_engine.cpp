// The per-frame engine (per_frame_reference/) with the converter steps and codecs of its time,
// which use the driver's filter kernels (PerFrameEngineTimerCallback): the engine as it was before
// it moved runs of frames, so that the benchmark measures what the block form saves beside the
// filters.
#define PER_FRAME_PREFIX PerFrame
#define PER_FRAME_OWN_CONVERTERS

#include "per_frame_reference/per_frame_engine.h"
