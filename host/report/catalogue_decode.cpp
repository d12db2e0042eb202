// The host side of the catalogue list: the same X-macro expansion the driver uses, into tables the
// decoder can search.
#define CV_SYSTEM_SIDE 1
#include "cv_trace_decode.h"

#include "builds/build_identity.h"
#include "diagnostics/trace_catalogue_list.h"

#include <algorithm>

namespace cvtrace {

namespace {

// Each catalogue value becomes a ValueInfo of its kind and stringised name. Each event pastes its
// unit suffix onto CvTraceUnit and CvTraceFlag, and its level suffix onto CvTraceLevel. Its value
// list expands inside braces, so those ValueInfo entries initialise the event's Values vector.
// Every entry ends in a comma, which lets all expansions sit in one initialiser list.
#define CV_DECODE_VALUE(Kind, Name) ValueInfo{ValueKind::Kind, #Name},
#define CV_DECODE_EVENT(Unit, Number, Level, Name, Values)                                                   \
    EventInfo{CvTraceUnit##Unit, Number, CvTraceLevel##Level, CvTraceFlag##Unit, #Name, {Values}},

// Built during static initialisation in catalogue order and never modified afterwards, so the
// reference Catalogue returns and the pointers FindEvent returns stay valid.
const std::vector<EventInfo> Events = {CV_TRACE_CATALOGUE(CV_DECODE_EVENT, CV_DECODE_VALUE)};

#undef CV_DECODE_EVENT
#undef CV_DECODE_VALUE

// Writes exactly digits lowercase hex characters, one nibble at a time from the right; the string
// starts as zeros, so short values are padded and bits above the last nibble are dropped. Example:
// Hex(0x2a, 4) gives 002a, Hex(0x12345, 4) gives 2345.
std::string Hex(uint64_t value, int digits) {
    static const char Digits[] = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<size_t>(i)] = Digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

} // namespace

// The byte width a value of each kind must have in an event, which Decode compares with
// TraceValue::Width; any value outside the five kinds gives 0.
size_t KindWidth(ValueKind kind) {
    switch (kind) {
        case ValueKind::U32:
        case ValueKind::Status:
            return 4;
        case ValueKind::U64:
        case ValueKind::Ptr:
            return 8;
        case ValueKind::Guid:
            return 16;
    }
    return 0;
}

const std::vector<EventInfo>& Catalogue() {
    return Events;
}

// Matches unit and number together, because numbers repeat across units; the first match wins, and
// null means the pair is not catalogued.
const EventInfo* FindEvent(uint32_t unit, uint16_t number) {
    auto it = std::find_if(Events.begin(), Events.end(),
                           [&](const EventInfo& e) { return e.Unit == unit && e.Number == number; });
    return it == Events.end() ? nullptr : &*it;
}

const char* UnitName(uint32_t unit) {
    switch (unit) {
        case CvTraceUnitDriver:
            return "driver";
        case CvTraceUnitDevice:
            return "device";
        case CvTraceUnitStream:
            return "stream";
        case CvTraceUnitRenderCircuit:
            return "render circuit";
        case CvTraceUnitCaptureCircuit:
            return "capture circuit";
        default:
            return "unit?";
    }
}

const char* LevelName(uint8_t level) {
    switch (level) {
        case CvTraceLevelError:
            return "error";
        case CvTraceLevelInformation:
            return "info";
        default:
            return "level?";
    }
}

// Tries builds in index order and, within each, every unit's message GUID, returning the first
// match; the inner index doubles as the unit, so MessageGuids is laid out by CvTraceUnit value.
std::optional<MessageSource> FindMessageGuid(const GUID& messageGuid) {
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        for (uint32_t unit = 0; unit < CvTraceUnitCount; ++unit) {
            if (IsEqualGUID(CvBuildIdentities[build].MessageGuids[unit], messageGuid)) {
                return MessageSource{build, unit};
            }
        }
    }
    return std::nullopt;
}

std::optional<int> FindControlGuid(const GUID& controlGuid) {
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        if (IsEqualGUID(CvBuildIdentities[build].TraceControlGuid, controlGuid)) {
            return build;
        }
    }
    return std::nullopt;
}

// Decode leaves Build at -1 for an unmatched GUID, which this range check turns into unknown build
// instead of indexing the table.
const char* BuildName(int build) {
    return build >= 0 && build < CV_BUILD_IDENTITY_COUNT ? CvBuildIdentities[build].BuildName
                                                         : "unknown build";
}

cvsim::trace::Classifier CatalogueClassifier() {
    // Level and flag come from the catalogue, not the event; a GUID of no build or a number
    // missing from that unit's catalogue yields no class.
    return [](const GUID& messageGuid, uint16_t number) -> std::optional<cvsim::trace::EventClass> {
        std::optional<MessageSource> source = FindMessageGuid(messageGuid);
        if (!source) {
            return std::nullopt;
        }
        const EventInfo* info = FindEvent(source->Unit, number);
        if (info == nullptr) {
            return std::nullopt;
        }
        return cvsim::trace::EventClass{info->Level, info->Flag};
    };
}

// First value with that exact name; a Guid-kind value keeps Number at 0, so asking for it by name
// returns 0.
std::optional<uint64_t> DecodedEvent::Value(std::string_view name) const {
    for (const DecodedValue& v : Values) {
        if (v.Name == name) {
            return v.Number;
        }
    }
    return std::nullopt;
}

DecodedEvent Decode(const cvsim::trace::TraceEvent& event) {
    DecodedEvent decoded;
    decoded.Number = event.Number;
    // An unknown GUID leaves Build at -1 and Info null; a known GUID with an uncatalogued number
    // keeps Build and Unit but not Info.
    if (std::optional<MessageSource> source = FindMessageGuid(event.MessageGuid)) {
        decoded.Build = source->Build;
        decoded.Unit = source->Unit;
        decoded.Info = FindEvent(source->Unit, event.Number);
        if (decoded.Info == nullptr) {
            decoded.Problem = "event " + std::to_string(event.Number) + " is not in the " +
                              UnitName(source->Unit) + " unit's catalogue";
        }
    } else {
        decoded.Problem = "message GUID " + FormatGuid(event.MessageGuid) + " belongs to no build";
    }

    if (decoded.Info != nullptr) {
        const std::vector<ValueInfo>& expected = decoded.Info->Values;
        // A count mismatch is reported before widths are looked at, and the break keeps only the
        // first width mismatch.
        if (event.Values.size() != expected.size()) {
            decoded.Problem = std::to_string(event.Values.size()) + " values where the catalogue has " +
                              std::to_string(expected.size());
        } else {
            for (size_t i = 0; i < expected.size(); ++i) {
                if (event.Values[i].Width() != KindWidth(expected[i].Kind)) {
                    decoded.Problem = std::string("value ") + expected[i].Name + " is " +
                                      std::to_string(event.Values[i].Width()) + " bytes wide, not " +
                                      std::to_string(KindWidth(expected[i].Kind));
                    break;
                }
            }
        }
    }

    // Catalogue names are used only with no problem at all, since after a count mismatch
    // Info->Values[i] could run past the catalogue's list.
    const bool named = decoded.Ok();
    for (size_t i = 0; i < event.Values.size(); ++i) {
        const cvsim::trace::TraceValue& raw = event.Values[i];
        DecodedValue value;
        if (named) {
            value.Name = decoded.Info->Values[i].Name;
            value.Kind = decoded.Info->Values[i].Kind;
        } else {
            value.Name = "value" + std::to_string(i + 1);
            // Fallback kind by width alone: 4 bytes is U32, 16 is Guid, anything else U64.
            // Example: widths 4 and 8 give value1 as U32 and value2 as U64.
            value.Kind = raw.Width() == 4    ? ValueKind::U32
                         : raw.Width() == 16 ? ValueKind::Guid
                                             : ValueKind::U64;
        }
        if (value.Kind == ValueKind::Guid) {
            value.Guid = raw.Guid();
        } else if (raw.Width() == 4) {
            value.Number = raw.U32();
        } else {
            value.Number = raw.U64();
        }
        decoded.Values.push_back(std::move(value));
    }
    return decoded;
}

std::string FormatGuid(const GUID& guid) {
    // Braced form in lowercase hex: Data1 as 8 digits, Data2 and Data3 as 4, the first two Data4
    // bytes, a hyphen, then the other six. Example: Data1 0x1 starts the text as {00000001-.
    std::string text = "{" + Hex(guid.Data1, 8) + "-" + Hex(guid.Data2, 4) + "-" + Hex(guid.Data3, 4) + "-" +
                       Hex(guid.Data4[0], 2) + Hex(guid.Data4[1], 2) + "-";
    for (int i = 2; i < 8; ++i) {
        text += Hex(guid.Data4[i], 2);
    }
    return text + "}";
}

} // namespace cvtrace
