// The engine timer's glitches as they happen: a callback that came a whole ms or more late, so
// that a reader of the trace can say when audio was caught up late or skipped, not only how often.
#include "cv_diagnostics.h"

// DISPATCH_LEVEL (the engine timer callback), StateLock not held. Emits nothing but the event, so
// it costs the on-time callback nothing beyond its caller's test of MsDue.
VOID TraceEngineTickLate(PCV_ADAPTIVE_DEVICE Device, ULONG64 FirstMs, ULONG64 MsDue, ULONG64 LateQpc,
                         ULONG64 SkippedMs) {
    NT_ASSERT(Device != nullptr);
    CV_TRACE(CvTraceUnitDevice, 12, CvU64(Device->Generation), CvU64(FirstMs), CvU64(MsDue), CvU64(LateQpc),
             CvU64(SkippedMs));
}
