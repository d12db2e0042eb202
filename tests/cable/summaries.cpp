/*
 * Rebuilds summary counters from decoded trace records: a slot summary arrives as four stream
 * events sharing a SummaryNumber and is merged per number, while a device summary is a single
 * device event 11.
 */
#include "summaries.h"

namespace cabletest {

std::optional<Counters> LatestSlotSummary(const std::vector<cvreport::TraceRecord>& events, uint32_t slot) {
    // Keyed by SummaryNumber, so reverse iteration meets the highest number first; the int counts
    // the events merged into it.
    std::map<uint64_t, std::pair<Counters, int>> bySequence;
    for (const cvreport::TraceRecord& event : events) {
        const bool summaryPart =
            event.Unit == CvTraceUnitStream &&
            (event.Number == 11 || event.Number == 12 || event.Number == 13 || event.Number == 23);
        if (!summaryPart || event.Value("Slot") != slot) {
            continue;
        }
        auto& [counters, parts] = bySequence[event.Value("SummaryNumber").value_or(0)];
        ++parts;
        for (const cvreport::NamedValue& value : event.Values) {
            counters[value.Name] = value.Number;
        }
    }
    for (auto it = bySequence.rbegin(); it != bySequence.rend(); ++it) {
        // Four events make a summary complete; a number with fewer is passed over for an older
        // one.
        if (it->second.second == 4) {
            return it->second.first;
        }
    }
    return std::nullopt;
}

std::optional<Counters> LatestDeviceSummary(const std::vector<cvreport::TraceRecord>& events) {
    std::optional<Counters> latest;
    for (const cvreport::TraceRecord& event : events) {
        // Each match replaces the previous values outright, so the last device event 11 wins.
        if (event.Unit == CvTraceUnitDevice && event.Number == 11) {
            latest = Counters{};
            for (const cvreport::NamedValue& value : event.Values) {
                (*latest)[value.Name] = value.Number;
            }
        }
    }
    return latest;
}

} // namespace cabletest
