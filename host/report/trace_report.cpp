// Decoding trace events against their build's description and putting them in words.
#include "trace_report.h"

#include <ksmedia.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace cvreport {

namespace {

// Lower-case hex with a 0x prefix and no padding, so 255 gives "0xff". 24 bytes fit the longest
// 64-bit value.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Chooses the wording from the value's meaning. Status, slot, sample type and mode get names,
// circuit indexes 0 and 1 become "capture" and "render", pointers become hex and GUIDs the braced
// form. Any other meaning, including an unknown string, falls through to decimal. Only mode and
// guid read the GUID; every other meaning reads the number.
std::string Words(const std::string& meaning, uint64_t number, const GUID& guid) {
    if (meaning == "status") {
        return StatusName(static_cast<uint32_t>(number));
    }
    if (meaning == "slot") {
        return SlotName(static_cast<uint32_t>(number));
    }
    if (meaning == "sample-type") {
        return SampleTypeName(static_cast<uint32_t>(number));
    }
    if (meaning == "mode") {
        return ModeName(guid);
    }
    if (meaning == "circuit-index") {
        return number == 0 ? "capture" : number == 1 ? "render" : "circuit " + std::to_string(number);
    }
    if (meaning == "pointer") {
        return Hex(number);
    }
    if (meaning == "guid") {
        return FormatGuid(guid);
    }
    return std::to_string(number);
}

// These are the meanings whose number is turned into a name. TraceRecordJson shows them as words
// and also keeps the number under "raw".
bool NamedInWords(const std::string& meaning) {
    return meaning == "status" || meaning == "slot" || meaning == "sample-type" || meaning == "circuit-index";
}

// Lower-cases the text and turns '-' and '_' into spaces, so "Wave_Render", "wave-render" and
// "wave render" compare equal.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = c == '-' || c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

// Listed codes give their symbolic names. Any other value prints as eight upper-case hex digits,
// so 5 gives "0x00000005".
std::string StatusName(uint32_t status) {
    struct Known {
        uint32_t Value;
        const char* Name;
    };
    static const Known known[] = {
        {0x00000000, "STATUS_SUCCESS"},
        {0x00000102, "STATUS_TIMEOUT"},
        {0x80000011, "STATUS_DEVICE_BUSY"},
        {0xC0000001, "STATUS_UNSUCCESSFUL"},
        {0xC0000008, "STATUS_INVALID_HANDLE"},
        {0xC000000D, "STATUS_INVALID_PARAMETER"},
        {0xC0000017, "STATUS_NO_MEMORY"},
        {0xC000003C, "STATUS_DATA_OVERRUN"},
        {0xC000003D, "STATUS_DATA_LATE_ERROR"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
        {0xC00000A3, "STATUS_DEVICE_NOT_READY"},
        {0xC00000BB, "STATUS_NOT_SUPPORTED"},
        {0xC0000182, "STATUS_DEVICE_CONFIGURATION_ERROR"},
        {0xC0000184, "STATUS_INVALID_DEVICE_STATE"},
        {0xC0000272, "STATUS_NO_MATCH"},
    };
    for (const Known& k : known) {
        if (k.Value == status) {
            return k.Name;
        }
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", status);
    return text;
}

// Values 1 to 4 are named; any other value, for example 7, gives "sample type 7".
std::string SampleTypeName(uint32_t sampleType) {
    switch (sampleType) {
        case 1:
            return "16-bit PCM";
        case 2:
            return "24-bit PCM";
        case 3:
            return "32-bit PCM";
        case 4:
            return "32-bit float";
        default:
            return "sample type " + std::to_string(sampleType);
    }
}

// Slot 0 is render and slots 1 to 4 are capture with their number, so 3 gives "capture 3".
// Anything higher gives "slot N".
std::string SlotName(uint32_t slot) {
    if (slot == 0) {
        return "render";
    }
    if (slot <= 4) {
        return "capture " + std::to_string(slot);
    }
    return "slot " + std::to_string(slot);
}

// Compares against the three signal-processing modes declared in ksmedia.h; any other GUID prints
// in the braced form.
std::string ModeName(const GUID& mode) {
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
        return "RAW";
    }
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) {
        return "DEFAULT";
    }
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)) {
        return "COMMUNICATIONS";
    }
    return FormatGuid(mode);
}

// Levels 0 to 2 get their names; anything else prints as "IRQL N".
std::string IrqlName(uint8_t irql) {
    switch (irql) {
        case 0:
            return "PASSIVE_LEVEL";
        case 1:
            return "APC_LEVEL";
        case 2:
            return "DISPATCH_LEVEL";
        default:
            return "IRQL " + std::to_string(irql);
    }
}

// Only levels 2 and 4 have names. ParseLevel maps the same names back, so a filter typed as
// "error" selects records printed as error.
std::string LevelName(uint8_t level) {
    switch (level) {
        case 2:
            return "error";
        case 4:
            return "information";
        default:
            return "level " + std::to_string(level);
    }
}

// Accepts the two names, "info" as a short form, or one to three decimal digits up to 255, so
// "256" and "-1" give nullopt. The three-digit limit keeps std::stoi from seeing a number too
// large for int.
std::optional<uint8_t> ParseLevel(const std::string& text) {
    if (text == "error") {
        return uint8_t{2};
    }
    if (text == "information" || text == "info") {
        return uint8_t{4};
    }
    if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        const int value = std::stoi(text);
        if (value <= 255) {
            return static_cast<uint8_t>(value);
        }
    }
    return std::nullopt;
}

// Returns the Number of the first value with exactly this name. DecodeTraceRecord stores a 16-byte
// value in Guid and does not set its Number.
std::optional<uint64_t> TraceRecord::Value(const std::string& name) const {
    for (const NamedValue& v : Values) {
        if (v.Name == name) {
            return v.Number;
        }
    }
    return std::nullopt;
}

// Reads the raw bytes as little-endian and stops after eight, so bytes 34 12 00 00 give 0x1234.
// DecodeTraceRecord reads 16-byte values as GUIDs instead.
uint64_t TraceValueNumber(const cvsim::trace::TraceValue& raw) {
    uint64_t value = 0;
    for (size_t i = 0; i < raw.Bytes.size() && i < 8; ++i) {
        value |= static_cast<uint64_t>(raw.Bytes[i]) << (8 * i);
    }
    return value;
}

// Looks up the event's description in three steps. First the message GUID, which gives build and
// unit, and then the event by unit and number. Failing that, the provider GUID against control
// GUIDs, which names the build but not the unit. Failing both, no build is found. A found format
// must then agree on the value count and each width. Every failure sets Problem, but Build, Unit
// and Format keep whatever was found, so a format can come back together with a problem.
TraceEventMatch MatchTraceEvent(const FormatSet& formats, const cvsim::trace::TraceEvent& event) {
    TraceEventMatch match;
    if (std::optional<FormatSet::Source> source = formats.FindMessageGuid(event.MessageGuid)) {
        match.Build = source.value().Build;
        match.Unit = source.value().Unit;
        match.Format = match.Build->FindEvent(match.Unit->Unit, event.Number);
        if (match.Format == nullptr) {
            match.Problem = "event " + std::to_string(event.Number) + " of the " + match.Unit->Name +
                            " unit is not in the description of " + match.Build->Build + " (" +
                            match.Build->Source + ")";
        }
    } else if ((match.Build = formats.FindControlGuid(event.ProviderGuid)) != nullptr) {
        match.Problem = "message GUID " + FormatGuid(event.MessageGuid) + " is not in the description of " +
                        match.Build->Build + " (" + match.Build->Source + ")";
    } else {
        match.Problem = "no trace format description for provider " + FormatGuid(event.ProviderGuid);
    }
    // Without an event format there is nothing to compare the values with.
    if (match.Format == nullptr) {
        return match;
    }
    const EventFormat& format = *match.Format;
    if (event.Values.size() != format.Values.size()) {
        match.Problem = std::to_string(event.Values.size()) + " values where the description of " +
                        match.Build->Build + " has " + std::to_string(format.Values.size());
        return match;
    }
    // Widths are compared position by position; the first difference is reported and later
    // positions are not checked.
    for (size_t i = 0; i < event.Values.size(); ++i) {
        if (event.Values[i].Width() != format.Values[i].Width) {
            match.Problem = "value " + format.Values[i].Name + " is " +
                            std::to_string(event.Values[i].Width()) +
                            " bytes wide where the description of " + match.Build->Build + " has " +
                            std::to_string(format.Values[i].Width);
            return match;
        }
    }
    return match;
}

// Matches against the event catalogue the driver compiles, for callers without description files.
TraceEventMatch MatchTraceEvent(const cvsim::trace::TraceEvent& event) {
    return MatchTraceEvent(CatalogueFormats(), event);
}

// Copies the event's header fields, then takes build, unit, name and level from whatever the match
// found. Values take the description's names only when named is true; otherwise they get generic
// names and a kind guessed from width. Each value then gets its words. A record carrying
// SampleRate, Channels and SampleType also gets a one-phrase sample format.
TraceRecord DecodeTraceRecord(const FormatSet& formats, const cvsim::trace::TraceEvent& event) {
    TraceRecord record;
    record.Sequence = event.Sequence;
    record.TimeStamp = event.TimeStamp;
    record.Number = event.Number;
    record.ThreadId = event.ThreadId;
    record.Irql = event.Irql;
    record.Level = event.Level;
    // This stays the name when no event format was found.
    record.Name = "event " + std::to_string(event.Number);
    TraceEventMatch match = MatchTraceEvent(formats, event);
    if (match.Build != nullptr) {
        record.Build = match.Build->Build;
    }
    if (match.Unit != nullptr) {
        record.Unit = match.Unit->Unit;
        record.UnitName = match.Unit->Name;
    }
    const EventFormat* format = match.Format;
    if (format != nullptr) {
        record.Name = format->Name;
        // The description's level replaces the level carried in the event.
        record.Level = format->Level;
    }
    record.Problem = std::move(match.Problem);
    // Below, format->Values[i] is indexed for every event value whenever named is true. So named
    // must imply a found format whose value count equals the event's.
    const bool named = record.Ok();
    record.Values.reserve(event.Values.size());
    for (size_t i = 0; i < event.Values.size(); ++i) {
        const cvsim::trace::TraceValue& raw = event.Values[i];
        NamedValue value;
        if (named) {
            value.Name = format->Values[i].Name;
            value.Kind = format->Values[i].Kind;
            value.Meaning = format->Values[i].Meaning;
        } else {
            value.Name = "value" + std::to_string(i + 1);
            // Without a description, 16 bytes is taken as a GUID, 4 bytes as u32 and any other
            // width as u64. For example, an 8-byte third value becomes value3, u64, number.
            value.Kind = raw.Width() == 16 ? "guid" : raw.Width() == 4 ? "u32" : "u64";
            value.Meaning = raw.Width() == 16 ? "guid" : "number";
        }
        // Width, not kind, decides how the bytes are read, so both a described guid value and an
        // undescribed 16-byte value fill Guid.
        if (raw.Width() == 16) {
            value.Guid = raw.Guid();
        } else {
            value.Number = TraceValueNumber(raw);
        }
        value.Words = Words(value.Meaning, value.Number, value.Guid);
        record.Values.push_back(std::move(value));
    }
    const std::optional<uint64_t> rate = record.Value("SampleRate");
    const std::optional<uint64_t> channels = record.Value("Channels");
    const std::optional<uint64_t> type = record.Value("SampleType");
    // For example, 48000, 2 and 1 give "48000 Hz stereo 16-bit PCM", and 6 channels would read "6
    // channels".
    if (named && rate && channels && type) {
        const std::string layout = *channels == 1   ? "mono"
                                   : *channels == 2 ? "stereo"
                                                    : std::to_string(*channels) + " channels";
        record.Format =
            std::to_string(*rate) + " Hz " + layout + " " + SampleTypeName(static_cast<uint32_t>(*type));
    }
    return record;
}

TraceRecord DecodeTraceRecord(const cvsim::trace::TraceEvent& event) {
    return DecodeTraceRecord(CatalogueFormats(), event);
}

// The returned function gives the level and flag that the description assigns to a unit's event
// number, or nullopt when the message GUID or event is unknown. It captures formats by reference,
// so the FormatSet must outlive every copy of the function.
cvsim::trace::Classifier TraceClassifier(const FormatSet& formats) {
    return [&formats](const GUID& messageGuid, uint16_t number) -> std::optional<cvsim::trace::EventClass> {
        const std::optional<FormatSet::Source> source = formats.FindMessageGuid(messageGuid);
        const EventFormat* event = source ? source->Build->FindEvent(source->Unit->Unit, number) : nullptr;
        if (event == nullptr) {
            return std::nullopt;
        }
        return cvsim::trace::EventClass{event->Level, event->Flag};
    };
}

cvsim::trace::Classifier CatalogueClassifier() {
    return TraceClassifier(CatalogueFormats());
}

// Every non-empty criterion must hold. Unit names compare through Lower; events match by name or
// decimal number; serials need a value whose meaning is "serial" and whose number is in the list;
// builds compare exactly. A record whose message GUID is unknown has an empty unit name, so any
// unit criterion drops it.
bool TraceFilter::Matches(const TraceRecord& record) const {
    if (!Units.empty() && std::none_of(Units.begin(), Units.end(), [&](const std::string& u) {
            return Lower(u) == Lower(record.UnitName);
        })) {
        return false;
    }
    // Smaller levels are more severe, so MaxLevel 2 keeps errors only and 4 keeps errors and
    // information. Level 0 is dropped whenever a maximum is given.
    if (MaxLevel && (record.Level == 0 || record.Level > *MaxLevel)) {
        return false;
    }
    if (!Events.empty() && std::none_of(Events.begin(), Events.end(), [&](const std::string& e) {
            return e == record.Name || e == std::to_string(record.Number);
        })) {
        return false;
    }
    if (!Serials.empty()) {
        const bool carries =
            std::any_of(record.Values.begin(), record.Values.end(), [&](const NamedValue& v) {
                return v.Meaning == "serial" &&
                       std::find(Serials.begin(), Serials.end(), v.Number) != Serials.end();
            });
        if (!carries) {
            return false;
        }
    }
    if (!Builds.empty() && std::find(Builds.begin(), Builds.end(), record.Build) == Builds.end()) {
        return false;
    }
    return true;
}

namespace {

// "a, b or c" for a message.
std::string NameList(const std::vector<std::string>& names) {
    // Two names read "a or b", a single name comes back bare, and an empty list gives an empty
    // string.
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return text;
}

// Keeps first-seen order while dropping repeats, so names shared by several builds are listed
// once.
void AddOnce(std::vector<std::string>* names, const std::string& name) {
    if (std::find(names->begin(), names->end(), name) == names->end()) {
        names->push_back(name);
    }
}

} // namespace

// Gathers names across all described builds, then checks every unit, event and build criterion
// against them. It reports the first unknown one together with the full list of choices. Unit
// names are listed with spaces turned into '-', but compared through Lower, so "wave_render"
// passes for a unit named "Wave Render". Unlike Fail, it writes *error unchecked, so error must
// not be null.
bool TraceFilter::Validate(const FormatSet& formats, std::string* error) const {
    std::vector<std::string> units;
    std::vector<std::string> events;
    std::vector<std::string> numbers;
    std::vector<std::string> builds;
    for (const BuildFormat& build : formats.Builds()) {
        AddOnce(&builds, build.Build);
        for (const UnitFormat& unit : build.Units) {
            std::string name = unit.Name;
            std::replace(name.begin(), name.end(), ' ', '-');
            AddOnce(&units, name);
        }
        for (const EventFormat& event : build.Events) {
            AddOnce(&events, event.Name);
            AddOnce(&numbers, std::to_string(event.Number));
        }
    }
    for (const std::string& unit : Units) {
        if (std::none_of(units.begin(), units.end(),
                         [&](const std::string& u) { return Lower(u) == Lower(unit); })) {
            *error = "no unit is called " + unit + "; the units are " + NameList(units);
            return false;
        }
    }
    // An event criterion passes if it is an event name or a decimal event number of any build, the
    // same two forms Matches accepts.
    for (const std::string& event : Events) {
        if (std::find(events.begin(), events.end(), event) == events.end() &&
            std::find(numbers.begin(), numbers.end(), event) == numbers.end()) {
            *error = "no event is called " + event + "; the events are " + NameList(events) +
                     " (or their numbers)";
            return false;
        }
    }
    for (const std::string& build : Builds) {
        if (std::find(builds.begin(), builds.end(), build) == builds.end()) {
            *error = "no build is called " + build + "; the builds described are " + NameList(builds);
            return false;
        }
    }
    return true;
}

namespace {

// Milliseconds with three decimals, split at whole seconds so that large counters keep precision.
std::string Milliseconds(const TraceRecord& record, const TraceTime& time) {
    // A frequency of zero or below cannot convert ticks, so the text shows "?" while
    // TraceRecordJson falls back to 0.
    if (time.Frequency <= 0) {
        return "?";
    }
    // Taken apart in unsigned arithmetic: a crafted time stamp can lie any distance from the origin.
    const bool before = record.TimeStamp < time.Origin;
    const uint64_t stamp = static_cast<uint64_t>(record.TimeStamp);
    const uint64_t origin = static_cast<uint64_t>(time.Origin);
    const uint64_t magnitude = before ? origin - stamp : stamp - origin;
    const uint64_t f = static_cast<uint64_t>(time.Frequency);
    // Whole seconds and the remainder are scaled separately to keep the products small. With
    // frequency 10000000 and 15000000 ticks: 1*1000000 + 5000000*1000000/10000000 = 1500000
    // microseconds, printed "1500.000".
    const uint64_t micro = (magnitude / f) * 1000000 + (magnitude % f) * 1000000 / f;
    char text[40];
    std::snprintf(text, sizeof(text), "%s%llu.%03llu", before ? "-" : "",
                  static_cast<unsigned long long>(micro / 1000),
                  static_cast<unsigned long long>(micro % 1000));
    return text;
}

} // namespace

// Builds one line per record. The line holds the sequence, milliseconds from the origin, the raw
// counter, build, unit, level, event name with number, thread and IRQL. Then come name=words for
// each value, the sample format in parentheses and any problem in brackets. snprintf cuts a head
// longer than 160 bytes.
std::string TraceRecordText(const TraceRecord& record, const TraceTime& time) {
    const TraceRecord& e = record;
    char head[160];
    std::snprintf(head, sizeof(head), "#%-6llu %10s ms  qpc %-12lld %s %s %s %s(%u) thread %u %s",
                  static_cast<unsigned long long>(e.Sequence), Milliseconds(e, time).c_str(),
                  static_cast<long long>(e.TimeStamp), record.Build.c_str(), record.UnitName.c_str(),
                  LevelName(record.Level).c_str(), record.Name.c_str(), static_cast<unsigned>(e.Number),
                  static_cast<unsigned>(e.ThreadId), IrqlName(e.Irql).c_str());
    std::string line = head;
    for (const NamedValue& v : record.Values) {
        line += ' ' + v.Name + '=' + v.Words;
    }
    if (!record.Format.empty()) {
        line += " (" + record.Format + ")";
    }
    if (!record.Ok()) {
        line += "  [" + record.Problem + "]";
    }
    return line;
}

// Status, slot, sample type and circuit index values go in as words, with their numbers also under
// "raw". Mode, pointer and guid values go in as words only, and every other value as a number.
// time_ms is a double measured from the origin. Level is a name for 2 and 4 and a number
// otherwise.
nlohmann::json TraceRecordJson(const TraceRecord& record, const TraceTime& time) {
    const TraceRecord& e = record;
    nlohmann::json values = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
    for (const NamedValue& v : record.Values) {
        if (NamedInWords(v.Meaning) || v.Meaning == "mode") {
            values[v.Name] = v.Words;
            if (v.Meaning != "mode") {
                raw[v.Name] = v.Number;
            }
        } else if (v.Meaning == "pointer" || v.Meaning == "guid") {
            values[v.Name] = v.Words;
        } else {
            values[v.Name] = v.Number;
        }
    }
    nlohmann::json line = {
        {"sequence", e.Sequence},
        {"time_ms", time.Frequency > 0 ? static_cast<double>(e.TimeStamp - time.Origin) * 1000.0 /
                                             static_cast<double>(time.Frequency)
                                       : 0.0},
        {"qpc", e.TimeStamp},
        {"build", record.Build},
        {"unit", record.UnitName},
        {"level", record.Level == 2 || record.Level == 4 ? nlohmann::json(LevelName(record.Level))
                                                         : nlohmann::json(record.Level)},
        {"event", record.Name},
        {"number", e.Number},
        {"thread", e.ThreadId},
        {"irql", IrqlName(e.Irql)},
        {"values", values},
        {"raw", raw},
    };
    if (!record.Format.empty()) {
        line["format"] = record.Format;
    }
    if (!record.Ok()) {
        line["problem"] = record.Problem;
    }
    return line;
}

// Counts each record under its unit name and level name, and keeps totals of shown and mismatched
// records. ReadTrace calls this only for records that passed the filter.
void TraceSummary::Count(const TraceRecord& record) {
    ++counts_[{record.UnitName, LevelName(record.Level)}];
    ++shown_;
    if (!record.Ok()) {
        ++mismatched_;
    }
}

// recordsRead also counts records the filter dropped, which is what "shown X of Y" compares. The
// session line comes from the counters in the file header. The damage line appears only when the
// file was damaged and compares the records read with the number announced.
std::string TraceSummary::Table(const cvsim::trace::TraceFile& file, uint64_t recordsRead) const {
    std::string text = "summary\n";
    char line[160];
    std::snprintf(line, sizeof(line), "  %-18s %-12s %10s\n", "unit", "level", "events");
    text += line;
    for (const auto& [key, count] : counts_) {
        std::snprintf(line, sizeof(line), "  %-18s %-12s %10llu\n", key.first.c_str(), key.second.c_str(),
                      static_cast<unsigned long long>(count));
        text += line;
    }
    const cvsim::trace::SessionCounters& c = file.Counters;
    std::snprintf(line, sizeof(line),
                  "  events shown %llu of %llu in the file; %llu not matching their description\n",
                  static_cast<unsigned long long>(shown_), static_cast<unsigned long long>(recordsRead),
                  static_cast<unsigned long long>(mismatched_));
    text += line;
    std::snprintf(
        line, sizeof(line),
        "  session: %llu kept, %llu filtered out, %llu lost (buffer full %llu, too large %llu, "
        "after disable %llu)\n",
        static_cast<unsigned long long>(c.Kept), static_cast<unsigned long long>(c.FilteredOut),
        static_cast<unsigned long long>(c.Lost()), static_cast<unsigned long long>(c.LostBufferFull),
        static_cast<unsigned long long>(c.LostTooLarge), static_cast<unsigned long long>(c.LostAfterDisable));
    text += line;
    if (!file.Damage.empty()) {
        text += "  file damaged: " + file.Damage + "; " + std::to_string(recordsRead) + " of " +
                std::to_string(file.AnnouncedRecords) + " announced records read\n";
    }
    return text;
}

// Holds the same figures as Table in one object under "summary"; "damage" is added only when the
// file was damaged.
nlohmann::json TraceSummary::Json(const cvsim::trace::TraceFile& file, uint64_t recordsRead) const {
    nlohmann::json counts = nlohmann::json::array();
    for (const auto& [key, count] : counts_) {
        counts.push_back({{"unit", key.first}, {"level", key.second}, {"events", count}});
    }
    const cvsim::trace::SessionCounters& c = file.Counters;
    nlohmann::json summary = {{"summary",
                               {{"events", counts},
                                {"shown", shown_},
                                {"in_file", recordsRead},
                                {"mismatched", mismatched_},
                                {"kept", c.Kept},
                                {"filtered_out", c.FilteredOut},
                                {"lost", c.Lost()},
                                {"lost_buffer_full", c.LostBufferFull},
                                {"lost_too_large", c.LostTooLarge},
                                {"lost_after_disable", c.LostAfterDisable}}}};
    if (!file.Damage.empty()) {
        summary["summary"]["damage"] = file.Damage;
    }
    return summary;
}

} // namespace cvreport
