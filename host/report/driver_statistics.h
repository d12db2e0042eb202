// The driver's own statistics, read back from its trace session: the slot summary each stream
// leaves when it stops (four events, joined by summary number) and the device summary of the
// engine timer. Every counter is a named field, so programs read `summary.SkippedFrames` rather
// than parse text; the generic name/value list keeps the driver's order for reports.
#pragma once

#include <cvsim/trace.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvreport {

// clang-format off
// The counters the slot summary events carry after their common head, in event order.
#define CV_SLOT_SUMMARY_FIELDS(F) \
    F(SampleRate)                 \
    F(Channels)                   \
    F(SampleType)                 \
    F(RenderFramesRead)           \
    F(CaptureFramesWritten)       \
    F(CableFramesMoved)           \
    F(RenderFramesMissing)        \
    F(CaptureUnderrunFrames)      \
    F(CaptureDrainFrames)         \
    F(FifoOverflowFrames)         \
    F(RenderFramesUnheard)        \
    F(FifoFramesDiscarded)        \
    F(SkippedFrames)              \
    F(SkippedPackets)             \
    F(RenderPacketsLate)          \
    F(RenderPacketsOverrun)       \
    F(RenderPacketsRefused)       \
    F(CompletedPackets)           \
    F(NotifyFailures)             \
    F(CaptureOverruns)            \
    F(RenderFramesAtEos)          \
    F(FlushFrames)                \
    F(TailFramesConsumed)         \
    F(ClippedSamples)             \
    F(NanSamples)                 \
    F(DecodeInexactSamples)       \
    F(EncodeInexactSamples)       \
    F(RunCount)                   \
    F(StopsWhileRunning)          \
    F(PartialPacketFrames)        \
    F(PartialPacketFramesPadded)  \
    F(ConverterResets)            \
    F(LoopBufferFramesRead)       \
    F(SilentFramesRead)           \
    F(LostTailFrames)             \
    F(ForcedDetachCount)          \
    F(PresentationQueries)        \
    F(CapturePacketQueries)       \
    F(SnapshotsTaken)             \
    F(SnapshotBytes)              \
    F(SnapshotsNonSilent)         \
    F(SnapshotsSilent)            \
    F(SnapshotChecks)             \
    F(SnapshotChanged)            \
    F(SnapshotCheckOldNonSilent)  \
    F(SnapshotCheckNowNonSilent)  \
    F(SnapshotMissing)            \
    F(SnapshotStale)              \
    F(CaptureNonSilentFrames)     \
    F(CaptureSilentFrames)

#define CV_DEVICE_SUMMARY_FIELDS(F) \
    F(Generation)                   \
    F(QpcFrequency)                 \
    F(TickOriginQpc)                \
    F(ProcessedMs)                  \
    F(TimerCallbacks)               \
    F(SkippedMs)                    \
    F(MostMsDue)                    \
    F(CatchUpMs)                    \
    F(LongestCallbackQpc)           \
    F(LongestCallback100ns)
// clang-format on

#define CV_DECLARE_FIELD(name) uint64_t name = 0;

struct SlotSummaryView {
    uint64_t Number = 0; // the summary number: the driver's order
    uint32_t Slot = 0;   // 0 the render stream, 1 to 4 the captures
    uint64_t SerialNumber = 0;
    uint64_t Generation = 0;
    uint64_t PresentationFrames = 0;
    uint64_t PresentationQpc = 0;
    CV_SLOT_SUMMARY_FIELDS(CV_DECLARE_FIELD)
    // Every counter the four summary events carried, by name, in event order.
    std::vector<std::pair<std::string, uint64_t>> Counters;
    uint32_t Parts = 0; // how many of the four events arrived

    std::optional<uint64_t> Counter(const std::string& name) const;
};

struct DeviceSummaryView {
    CV_DEVICE_SUMMARY_FIELDS(CV_DECLARE_FIELD)
    std::vector<std::pair<std::string, uint64_t>> Values;
    std::optional<uint64_t> Value(const std::string& name) const;
};

#undef CV_DECLARE_FIELD

// The names the records have fields for, for checks against the driver's catalogue.
std::vector<std::string> SlotSummaryFieldNames();
std::vector<std::string> DeviceSummaryFieldNames();

// One engine timer callback that came a whole ms or more late (the driver's EngineTickLate event):
// it processed MsDue ms from FirstMs on, after dropping the SkippedMs oldest of them.
struct EngineTickLateView {
    int64_t TimeStamp = 0; // the event's arrival on the performance counter
    uint64_t Generation = 0;
    uint64_t FirstMs = 0; // the first ms due, on the engine's timeline of this generation
    uint64_t MsDue = 0;
    uint64_t LateQpc = 0; // after the boundary the timer was armed for
    uint64_t SkippedMs = 0;
};

struct TraceDigest {
    size_t Events = 0;
    size_t Undecodable = 0;
    size_t Errors = 0;                          // error-level events
    std::vector<SlotSummaryView> SlotSummaries; // by summary number
    std::vector<DeviceSummaryView> DeviceSummaries;
    std::vector<EngineTickLateView> LateTicks; // in the order they came

    // The last summary a slot left, if any.
    const SlotSummaryView* LatestSlot(uint32_t slot) const;
};

TraceDigest DigestTrace(const std::vector<cvsim::trace::TraceEvent>& events);

} // namespace cvreport
