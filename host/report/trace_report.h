// The one way a trace event is decoded, whether it comes from a file or from a session in memory:
// against its build's description (trace_description.h), into a record with every value named and
// put in words (statuses by name, sample types and formats in words, modes as RAW / DEFAULT /
// COMMUNICATIONS, slots as render or capture n); filters; the record as a text line or one JSON
// object; a summary with the session's losses.
//
// JSON lines (TraceRecordJson), one object per event:
//   sequence   the session's sequence number (gaps are lost events)
//   time_ms    milliseconds since the file's first event, from the time stamps
//   qpc        the raw performance-counter time stamp
//   build      build name, or "unknown"
//   unit       "driver", "device", "stream", "render circuit", "capture circuit"
//   level      "error", "information", or the number when unknown
//   event      event name; number  its number in the unit
//   thread     simulated thread id; irql  "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL" or a number
//   values     {name: value}: plain numbers as JSON numbers, named values as their words
//              (statuses, slots, sample types, modes, circuit indexes), pointers and GUIDs as text
//   raw        {name: number} for every value put in words, so a script can compare numbers
//   format     "48000 Hz stereo 16-bit PCM" when the event carries a stream format
//   problem    present only when the event does not match its build's description
#pragma once

#include "trace_description.h"

#include "cvsim/trace.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvreport {

struct NamedValue {
    std::string Name;
    std::string Kind; // u32, u64, pointer, status or guid
    std::string Meaning;
    uint64_t Number = 0; // for every width but 16
    GUID Guid{};         // for 16-byte values
    std::string Words;   // the value as a person reads it
};

constexpr uint32_t NoUnit = 0xFFFFFFFF;

struct TraceRecord {
    // As the session recorded them.
    uint64_t Sequence = 0;
    int64_t TimeStamp = 0;
    uint16_t Number = 0; // the event's number in its unit
    uint32_t ThreadId = 0;
    uint8_t Irql = 0;
    // From the description.
    std::string Build = "unknown";
    uint32_t Unit = NoUnit; // a CvTraceUnit, NoUnit when no description has the message GUID
    std::string UnitName = "unknown";
    uint8_t Level = 0;
    std::string Name = "unknown";
    std::vector<NamedValue> Values;
    std::string Format; // the stream format in words, when the event carries one
    // Empty when the event matched its build's description; otherwise what is wrong (the values
    // are then named value1, value2, ... and read by width).
    std::string Problem;

    bool Ok() const { return Problem.empty(); }
    std::optional<uint64_t> Value(const std::string& name) const;
};

// Where an event stands against the descriptions, without decoding its values: its build, unit and
// format as far as they are known, and Problem empty exactly when DecodeTraceRecord's would be.
struct TraceEventMatch {
    const BuildFormat* Build = nullptr;
    const UnitFormat* Unit = nullptr;
    const EventFormat* Format = nullptr;
    std::string Problem;
};
TraceEventMatch MatchTraceEvent(const FormatSet& formats, const cvsim::trace::TraceEvent& event);
TraceEventMatch MatchTraceEvent(const cvsim::trace::TraceEvent& event);
// A value of any width but a GUID's as the number it holds (little-endian, its first 8 bytes).
uint64_t TraceValueNumber(const cvsim::trace::TraceValue& raw);

TraceRecord DecodeTraceRecord(const FormatSet& formats, const cvsim::trace::TraceEvent& event);
// With the descriptions of the catalogue compiled into this program, for sessions held in memory.
TraceRecord DecodeTraceRecord(const cvsim::trace::TraceEvent& event);

// A session's filter for the level and flag of the events the descriptions know.
cvsim::trace::Classifier TraceClassifier(const FormatSet& formats);
cvsim::trace::Classifier CatalogueClassifier(); // with CatalogueFormats()

// Words for the values of one meaning; exposed for tests and other reports.
std::string StatusName(uint32_t status);
std::string SampleTypeName(uint32_t sampleType);
std::string SlotName(uint32_t slot);
std::string ModeName(const GUID& mode);
std::string IrqlName(uint8_t irql);
std::string LevelName(uint8_t level);

// An event passes when it matches every kind of condition given and any one value of each.
struct TraceFilter {
    std::vector<std::string> Units;  // unit names; "render-circuit" matches "render circuit"
    std::optional<uint8_t> MaxLevel; // events at this level or more severe (error 2 < information 4)
    std::vector<std::string> Events; // event names or numbers
    std::vector<uint64_t> Serials;   // the event carries one of these stream serial numbers
    std::vector<std::string> Builds; // build names

    bool Matches(const TraceRecord& record) const;
    // False with *error, which lists the valid names, when a unit, event or build is named that no
    // description knows: such a filter would quietly show nothing.
    bool Validate(const FormatSet& formats, std::string* error) const;
};
// "error", "information" (or "info") or a number; nullopt otherwise.
std::optional<uint8_t> ParseLevel(const std::string& text);

struct TraceTime {
    int64_t Frequency = 0;
    int64_t Origin = 0; // time stamp of the file's first event
};

std::string TraceRecordText(const TraceRecord& record, const TraceTime& time);
nlohmann::json TraceRecordJson(const TraceRecord& record, const TraceTime& time);

// Counts of the events shown, by unit and level, with the session's own counters.
class TraceSummary {
public:
    void Count(const TraceRecord& record);
    // The table, then the session's losses and the file's damage. `file` gives the header and the
    // damage; `recordsRead` the intact records it held (its events need not be kept).
    std::string Table(const cvsim::trace::TraceFile& file, uint64_t recordsRead) const;
    nlohmann::json Json(const cvsim::trace::TraceFile& file, uint64_t recordsRead) const;

private:
    std::map<std::pair<std::string, std::string>, uint64_t> counts_; // (unit, level)
    uint64_t shown_ = 0;
    uint64_t mismatched_ = 0;
};

} // namespace cvreport
