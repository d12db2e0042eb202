// The counters of a slot summary, read back from the driver's trace events.
#pragma once

#include "builds/build_identity.h"
#include "trace_report.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cabletest {

using Counters = std::map<std::string, uint64_t>;

// The newest complete slot summary of the slot (summary events 11, 12, 13 and 23 merged), if any.
std::optional<Counters> LatestSlotSummary(const std::vector<cvreport::TraceRecord>& events, uint32_t slot);
// The values of the newest device summary (event 14), if any.
std::optional<Counters> LatestDeviceSummary(const std::vector<cvreport::TraceRecord>& events);

} // namespace cabletest
