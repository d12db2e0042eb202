// Decoding trace events of either build of the driver: which build and unit a message GUID
// belongs to, the event's name, level and flag, and its values by name. Everything comes from the
// catalogue list the driver itself compiles (diagnostics/trace_catalogue_list.h), so the decoder
// cannot disagree with the driver about numbers or layouts.
#pragma once

#include "cvsim/trace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvtrace {

enum class ValueKind : uint8_t { U32, U64, Ptr, Status, Guid };
size_t KindWidth(ValueKind kind);

struct ValueInfo {
    ValueKind Kind;
    const char* Name;
};

struct EventInfo {
    uint32_t Unit; // a CvTraceUnit
    uint16_t Number;
    uint8_t Level;
    uint32_t Flag;
    const char* Name;
    std::vector<ValueInfo> Values;
};

// Every event of the driver, in catalogue order.
const std::vector<EventInfo>& Catalogue();
const EventInfo* FindEvent(uint32_t unit, uint16_t number);
// "driver", "device", "stream", "render circuit", "capture circuit"; "unit?" otherwise.
const char* UnitName(uint32_t unit);
const char* LevelName(uint8_t level);

struct MessageSource {
    int Build;     // index into CvBuildIdentities
    uint32_t Unit; // a CvTraceUnit
};
std::optional<MessageSource> FindMessageGuid(const GUID& messageGuid);
// The build whose trace control GUID this is.
std::optional<int> FindControlGuid(const GUID& controlGuid);
const char* BuildName(int build);

// Level and flag of the messages of both builds, for a trace session's filter.
cvsim::trace::Classifier CatalogueClassifier();

struct DecodedValue {
    std::string Name;
    ValueKind Kind = ValueKind::U64;
    uint64_t Number = 0; // U32, U64, Ptr, Status
    GUID Guid{};         // Guid
};

struct DecodedEvent {
    int Build = -1;
    uint32_t Unit = 0;
    uint16_t Number = 0;
    const EventInfo* Info = nullptr; // null for an unknown message
    std::vector<DecodedValue> Values;
    // Empty when the event is known and its values have the catalogue's count and widths;
    // otherwise what is wrong (the values are then named value1, value2, ... and read by width).
    std::string Problem;

    bool Ok() const { return Problem.empty(); }
    const char* Name() const { return Info != nullptr ? Info->Name : "unknown"; }
    std::optional<uint64_t> Value(std::string_view name) const;
};

DecodedEvent Decode(const cvsim::trace::TraceEvent& event);

std::string FormatGuid(const GUID& guid);
std::string FormatValue(const DecodedValue& value);
// One line: sequence, time in seconds (when frequency is known), build, unit, level, name and
// number, then name=value for every value.
std::string FormatEvent(const cvsim::trace::TraceEvent& event, int64_t frequency);

} // namespace cvtrace
