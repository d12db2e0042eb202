// The driver's own view of the demo, read back from its trace events: the slot summaries each
// stream left when it stopped and the device summaries of the engine timer.
#pragma once

#include <cvsim/trace.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct SlotSummaryView {
    uint64_t Number = 0;
    uint32_t Slot = 0;
    uint64_t SerialNumber = 0;
    uint64_t Generation = 0;
    uint64_t PresentationFrames = 0;
    // Every counter the four summary events carried, by name, in event order.
    std::vector<std::pair<std::string, uint64_t>> Counters;
    uint32_t Parts = 0; // how many of the four events arrived

    std::optional<uint64_t> Counter(const std::string& name) const;
};

struct DeviceSummaryView {
    std::vector<std::pair<std::string, uint64_t>> Values;
    std::optional<uint64_t> Value(const std::string& name) const;
};

struct TraceDigest {
    size_t Events = 0;
    size_t Undecodable = 0;
    size_t Errors = 0;                          // error-level events
    std::vector<SlotSummaryView> SlotSummaries; // by summary number
    std::vector<DeviceSummaryView> DeviceSummaries;
};

TraceDigest DigestTrace(const std::vector<cvsim::trace::TraceEvent>& events);

} // namespace corvane
