/*
 * Turns a list of trace events into a TraceDigest. Each event is decoded with DecodeTraceRecord:
 * undecodable ones are only counted, and error-level ones are counted before being sorted further.
 * Device-unit events become an EngineTickLateView or a DeviceSummaryView. The stream unit's four
 * slot summary events are merged into one SlotSummaryView per summary number. The header's X-macro
 * field lists build name-to-member tables, so SetField stores a value by its catalogue name into
 * the matching field.
 */
#include "report/driver_statistics.h"

#include "trace_report.h"

#include <algorithm>
#include <map>
#include <set>

namespace cvreport {

namespace {

// The number 11 is the device summary on the device unit but a slot summary part on the stream
// unit, so every test pairs the number with its unit.
constexpr uint32_t DeviceUnit = 1;
constexpr uint32_t StreamUnit = 2;
const std::set<uint16_t> SlotSummaryEvents = {11, 12, 13, 23};
constexpr uint16_t DeviceSummaryEvent = 11;
constexpr uint16_t EngineTickLateEvent = 12;
// The head every slot summary event opens with.
const std::set<std::string> SummaryHead = {"SummaryNumber", "Generation",         "Slot",
                                           "SerialNumber",  "PresentationFrames", "PresentationQpc"};

// Name-to-member tables expanded from the header's field lists, one pair per declared field, in
// list order.
#define CV_FIELD_ENTRY(name) {#name, &SlotSummaryView::name},
const std::pair<const char*, uint64_t SlotSummaryView::*> SlotFields[] = {
    CV_SLOT_SUMMARY_FIELDS(CV_FIELD_ENTRY)};
#undef CV_FIELD_ENTRY
#define CV_FIELD_ENTRY(name) {#name, &DeviceSummaryView::name},
const std::pair<const char*, uint64_t DeviceSummaryView::*> DeviceFields[] = {
    CV_DEVICE_SUMMARY_FIELDS(CV_FIELD_ENTRY)};
#undef CV_FIELD_ENTRY

// Linear search by name; a name with no field is ignored here, and the caller still keeps its
// value in the generic list.
template <typename Record, size_t N>
void SetField(Record* record, const std::pair<const char*, uint64_t Record::*> (&fields)[N],
              const std::string& name, uint64_t value) {
    for (const auto& [fieldName, member] : fields) {
        if (name == fieldName) {
            record->*member = value;
            return;
        }
    }
}

} // namespace

std::vector<std::string> SlotSummaryFieldNames() {
    std::vector<std::string> names;
    for (const auto& field : SlotFields) {
        names.push_back(field.first);
    }
    return names;
}

std::vector<std::string> DeviceSummaryFieldNames() {
    std::vector<std::string> names;
    for (const auto& field : DeviceFields) {
        names.push_back(field.first);
    }
    return names;
}

// Keeps overwriting found, so the result is the last match in SlotSummaries, which DigestTrace
// orders by summary number.
const SlotSummaryView* TraceDigest::LatestSlot(uint32_t slot) const {
    const SlotSummaryView* found = nullptr;
    for (const SlotSummaryView& summary : SlotSummaries) {
        if (summary.Slot == slot) {
            found = &summary;
        }
    }
    return found;
}

std::optional<uint64_t> SlotSummaryView::Counter(const std::string& name) const {
    for (const auto& [counter, value] : Counters) {
        if (counter == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> DeviceSummaryView::Value(const std::string& name) const {
    for (const auto& [valueName, value] : Values) {
        if (valueName == name) {
            return value;
        }
    }
    return std::nullopt;
}

TraceDigest DigestTrace(const std::vector<cvsim::trace::TraceEvent>& events) {
    TraceDigest digest;
    std::map<uint64_t, SlotSummaryView> summaries;
    for (const cvsim::trace::TraceEvent& event : events) {
        ++digest.Events;
        const TraceRecord decoded = DecodeTraceRecord(event);
        if (!decoded.Ok()) {
            ++digest.Undecodable;
            continue;
        }
        if (decoded.Level == TRACE_LEVEL_ERROR) {
            ++digest.Errors;
        }
        // Late ticks are tested before the device summary since both are on the device unit; any
        // value the event lacks reads as 0.
        if (decoded.Unit == DeviceUnit && decoded.Number == EngineTickLateEvent) {
            digest.LateTicks.push_back(EngineTickLateView{
                event.TimeStamp, decoded.Value("Generation").value_or(0),
                decoded.Value("FirstMs").value_or(0), decoded.Value("MsDue").value_or(0),
                decoded.Value("LateQpc").value_or(0), decoded.Value("SkippedMs").value_or(0)});
            continue;
        }
        if (decoded.Unit == DeviceUnit && decoded.Number == DeviceSummaryEvent) {
            DeviceSummaryView view;
            for (const NamedValue& value : decoded.Values) {
                view.Values.emplace_back(value.Name, value.Number);
                SetField(&view, DeviceFields, value.Name, value.Number);
            }
            digest.DeviceSummaries.push_back(std::move(view));
            continue;
        }
        if (decoded.Unit != StreamUnit || SlotSummaryEvents.count(decoded.Number) == 0) {
            continue;
        }
        // The parts of one summary share a SummaryNumber and land in one map entry; a part without
        // it merges under 0, and each part rewrites the head fields.
        const uint64_t number = decoded.Value("SummaryNumber").value_or(0);
        SlotSummaryView& view = summaries[number];
        view.Number = number;
        view.Slot = static_cast<uint32_t>(decoded.Value("Slot").value_or(0));
        view.SerialNumber = decoded.Value("SerialNumber").value_or(0);
        view.Generation = decoded.Value("Generation").value_or(0);
        view.PresentationFrames = decoded.Value("PresentationFrames").value_or(0);
        view.PresentationQpc = decoded.Value("PresentationQpc").value_or(0);
        // Counts parts as they arrive, so a repeated part counts twice.
        ++view.Parts;
        for (const NamedValue& value : decoded.Values) {
            if (SummaryHead.count(value.Name) == 0) {
                view.Counters.emplace_back(value.Name, value.Number);
                SetField(&view, SlotFields, value.Name, value.Number);
            }
        }
    }
    // The map hands summaries out in ascending summary number.
    for (auto& [number, view] : summaries) {
        digest.SlotSummaries.push_back(std::move(view));
    }
    return digest;
}

} // namespace cvreport
