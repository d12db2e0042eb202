// Conversions between engine milliseconds, performance-counter values and 100 ns units. Every
// product is split at whole seconds so that nothing exceeds 64 bits while the counter frequency
// stays below 1.8 x 10^12; every division discards its remainder.
#include "cv_engine.h"

#define MsPerSecond 1000ull
#define HundredNsPerSecond 10000000ull

// Any IRQL; no lock. Frequency is at least 1 (set at device creation).
static ULONG64 ScaleSplitAtSeconds(ULONG64 Count, ULONG64 CountsPerSecond, ULONG64 QpcFrequency) {
    return (Count / CountsPerSecond) * QpcFrequency +
           ((Count % CountsPerSecond) * QpcFrequency) / CountsPerSecond;
}

// Any IRQL; reads only TickOriginQpc and QpcFrequency, which stay fixed while the engine runs.
ULONG64 TickQpc(const CV_ADAPTIVE_DEVICE* Device, ULONG64 EngineMs) {
    return Device->TickOriginQpc + ScaleSplitAtSeconds(EngineMs, MsPerSecond, Device->QpcFrequency);
}

// Any IRQL. A counter value before the origin has seen no whole millisecond pass; treating it as
// elapsed 0 keeps an out-of-order reading from looking like a vastly late callback.
ULONG64 ElapsedEngineMs(const CV_ADAPTIVE_DEVICE* Device, ULONG64 CounterValue) {
    if (CounterValue <= Device->TickOriginQpc) {
        return 0;
    }
    ULONG64 d = CounterValue - Device->TickOriginQpc;
    ULONG64 f = Device->QpcFrequency;
    return (d / f) * MsPerSecond + ((d % f) * MsPerSecond) / f;
}

// Any IRQL.
ULONG64 QpcTo100ns(ULONG64 Counts, ULONG64 QpcFrequency) {
    return (Counts / QpcFrequency) * HundredNsPerSecond +
           ((Counts % QpcFrequency) * HundredNsPerSecond) / QpcFrequency;
}

// Any IRQL. Counter units spanned by Frames frames at SampleRate.
ULONG64 FramesToQpc(ULONG64 Frames, ULONG SampleRate, ULONG64 QpcFrequency) {
    return ScaleSplitAtSeconds(Frames, SampleRate, QpcFrequency);
}
