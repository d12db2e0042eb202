// The per-frame engine (per_frame_reference/) with the driver's own converters
// (PerFrameEngineTimerCallback): the engine as it was before it moved runs of frames, so that the
// benchmark measures what the block form saves beside the filters.
#define PER_FRAME_PREFIX PerFrame

#include "per_frame_reference/per_frame_engine.h"
