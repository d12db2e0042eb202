// The device summary: the engine timer's counters, with the longest callback also in 100 ns.
#include "cv_diagnostics.h"

namespace {

constexpr ULONG64 HundredNsPerSecond = 10000000;

// Split at whole seconds so that Counts x 10^7 is never formed and cannot overflow.
ULONG64 CountsTo100ns(ULONG64 Counts, ULONG64 Frequency) {
    NT_ASSERT(Frequency != 0);
    if (Frequency == 0) {
        return 0;
    }
    return (Counts / Frequency) * HundredNsPerSecond +
           ((Counts % Frequency) * HundredNsPerSecond) / Frequency;
}

} // namespace

// ControlMutex held, StateLock not held; PASSIVE_LEVEL. The timer is stopped, so the counters
// do not move.
VOID TraceDeviceSummary(PCV_ADAPTIVE_DEVICE Device) {
    NT_ASSERT(Device != nullptr);
    CV_TRACE(CvTraceUnitDevice, 11, CvU64(Device->Generation), CvU64(Device->QpcFrequency),
             CvU64(Device->TickOriginQpc), CvU64(Device->ProcessedMs), CvU64(Device->TimerCallbacks),
             CvU64(Device->SkippedMs), CvU64(Device->MostMsDue), CvU64(Device->CatchUpMs),
             CvU64(Device->LongestCallbackQpc),
             CvU64(CountsTo100ns(Device->LongestCallbackQpc, Device->QpcFrequency)));
}
