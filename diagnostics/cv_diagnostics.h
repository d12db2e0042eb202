// Slot summaries, the device summary, and the one emission path of every trace event.
#pragma once

#include "../Source/common/adaptive_acx/cv_adaptive_records.h"
#include "../builds/build_identity.h"
#include "trace_catalogue.h"

// StateLock held; the stream is out of the engine.
VOID RecordSlotSummary(PCV_ADAPTIVE_STREAM Stream);
// ControlMutex held, StateLock not held; PASSIVE_LEVEL.
VOID TraceSlotSummary(PCV_ADAPTIVE_DEVICE Device, const SlotSummary* Summary);
// ControlMutex held, StateLock not held; PASSIVE_LEVEL.
VOID TraceDeviceSummary(PCV_ADAPTIVE_DEVICE Device);
// DISPATCH_LEVEL, StateLock not held: the engine timer callback, when MsDue >= 2 (a whole ms late).
VOID TraceEngineTickLate(PCV_ADAPTIVE_DEVICE Device, ULONG64 FirstMs, ULONG64 MsDue, ULONG64 LateQpc,
                         ULONG64 SkippedMs);
