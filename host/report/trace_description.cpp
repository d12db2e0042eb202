// Reading trace format descriptions (layout in trace_description.h).
#include "trace_description.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace cvreport {

namespace {

// Puts the message in *error only when the caller gave somewhere to put it, and always returns
// false, so bool functions can end with return Fail(...).
bool Fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// Only these kind and width pairs pass: u32 and status take 4 bytes, u64 and pointer 8, guid 16.
// Any other kind fails, and so does a known kind with another width, such as a u32 of 8. The
// meaning of a value is not checked here.
bool KnownWidth(const std::string& kind, uint32_t width) {
    return ((kind == "u32" || kind == "status") && width == 4) ||
           ((kind == "u64" || kind == "pointer") && width == 8) || (kind == "guid" && width == 16);
}

} // namespace

// Linear search that returns the first event with this unit and number. ParseDocument refuses a
// second event with the same pair, so a parsed description has at most one. The pointer holds only
// while Events is not resized.
const EventFormat* BuildFormat::FindEvent(uint32_t unit, uint16_t number) const {
    auto it = std::find_if(Events.begin(), Events.end(),
                           [&](const EventFormat& e) { return e.Unit == unit && e.Number == number; });
    return it == Events.end() ? nullptr : &*it;
}

// Linear search by unit number. Repeated unit numbers are not refused on parsing, so the first one
// listed wins.
const UnitFormat* BuildFormat::FindUnit(uint32_t unit) const {
    auto it = std::find_if(Units.begin(), Units.end(), [&](const UnitFormat& u) { return u.Unit == unit; });
    return it == Units.end() ? nullptr : &*it;
}

// Writes lower-case hex in the braced 8-4-4-4-12 layout, 38 characters in all, which is the form
// ParseGuid reads back. The 40-byte buffer leaves room for the terminator.
std::string FormatGuid(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

std::optional<GUID> ParseGuid(const std::string& text) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    int used = 0;
    // sscanf's %8x, %4x and %2x also accept fewer digits than their widths. The text must
    // therefore be exactly 38 characters, and %n must show that scanning consumed all of it
    // through the closing brace. A short field or trailing text fails one of the two tests.
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
        used != 38) {
        return std::nullopt;
    }
    GUID g{};
    g.Data1 = d1;
    // Each field was read from at most four or two hex digits, so these narrowings lose nothing.
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<uint8_t>(b[i]);
    }
    return g;
}

std::optional<BuildFormat> ReadBuildFormat(const std::string& path, std::string* error) {
    // A description is a small regular file: a folder, device or pipe is refused before it is read.
    constexpr uintmax_t MaxDescriptionBytes = 16u << 20;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // If status itself fails, for example on a path that does not exist, ec stays set and both
    // checks are skipped. The open below then reports the failure.
    if (!ec && !std::filesystem::is_regular_file(status)) {
        Fail(error, "trace format description " + path + " is not a regular file");
        return std::nullopt;
    }
    // file_size reports an error by returning the largest uintmax_t value. The trailing !ec keeps
    // a failed size query from being taken for an oversized file.
    if (!ec && std::filesystem::file_size(path, ec) > MaxDescriptionBytes && !ec) {
        Fail(error, "trace format description " + path + " is larger than any description (" +
                        std::to_string(MaxDescriptionBytes) + " bytes)");
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        Fail(error, "cannot open trace format description " + path);
        return std::nullopt;
    }
    // With allow_exceptions set to false, parse returns a discarded value on malformed JSON
    // instead of throwing, and ParseDocument reports that as "not JSON".
    return ParseBuildFormat(nlohmann::json::parse(in, nullptr, false), path, error);
}

namespace {

// Checks the header, then reads every unit before any event, so each event can be tied to a unit
// listed anywhere in the document. It stops at the first problem with a single message. Exceptions
// from value() or get() on a field of the wrong type are left to ParseBuildFormat.
std::optional<BuildFormat> ParseDocument(const nlohmann::json& doc, const std::string& source,
                                         std::string* error) {
    // The lambda returns std::nullopt, which converts to optional<BuildFormat> at each return
    // bad(...).
    auto bad = [&](const std::string& why) {
        Fail(error, source + ": not a trace format description: " + why);
        return std::nullopt;
    };
    if (doc.is_discarded() || !doc.is_object()) {
        return bad("not JSON");
    }
    // value() with a default yields "" or 0 when the key is absent, so a missing format or version
    // fails the same comparison as a wrong one.
    if (doc.value("format", "") != "corvaneline-trace-format" || doc.value("version", 0) != 1) {
        return bad("unknown format or version");
    }
    BuildFormat build;
    build.Source = source;
    build.Build = doc.value("build", "");
    std::optional<GUID> control = ParseGuid(doc.value("control_guid", ""));
    if (build.Build.empty() || !control || !doc.contains("units") || !doc.contains("events") ||
        !doc["units"].is_array() || !doc["events"].is_array()) {
        return bad("build, control_guid, units or events missing");
    }
    build.ControlGuid = *control;
    // A unit that is not a JSON object makes value() throw, and ParseBuildFormat turns that into
    // an error message.
    for (const nlohmann::json& u : doc["units"]) {
        std::optional<GUID> message = ParseGuid(u.value("message_guid", ""));
        if (!message || !u.contains("unit") || !u["unit"].is_number_unsigned()) {
            return bad("a unit without number or message GUID");
        }
        build.Units.push_back(UnitFormat{u["unit"].get<uint32_t>(), u.value("name", ""), *message});
    }
    for (const nlohmann::json& e : doc["events"]) {
        if (!e.is_object() || !e.contains("unit") || !e.contains("number") || !e.contains("values") ||
            !e["values"].is_array() || !e["unit"].is_number_unsigned() || !e["number"].is_number_unsigned()) {
            return bad("an event without unit, number or values");
        }
        EventFormat event;
        event.Unit = e["unit"].get<uint32_t>();
        event.Number = e["number"].get<uint16_t>();
        // Level and flag become 0 when the event does not give them.
        event.Level = e.value("level", uint8_t{0});
        event.Flag = e.value("flag", 0u);
        event.Name = e.value("name", "");
        for (const nlohmann::json& v : e["values"]) {
            if (!v.is_object()) {
                return bad("event " + event.Name + " has a value that is not an object");
            }
            // Meaning defaults to "number", which Words writes as plain decimal. Width defaults to
            // 0, which KnownWidth refuses.
            ValueFormat value{v.value("name", ""), v.value("kind", ""), v.value("meaning", "number"),
                              v.value("width", 0u)};
            if (value.Name.empty() || !KnownWidth(value.Kind, value.Width)) {
                return bad("event " + event.Name + " has a value of unknown kind or width");
            }
            event.Values.push_back(std::move(value));
        }
        // Refuses an event whose unit was not listed, and an event repeating a unit and number
        // pair already added. Because all units are parsed first, the order of the two arrays in
        // the document does not matter.
        if (build.FindUnit(event.Unit) == nullptr || build.FindEvent(event.Unit, event.Number) != nullptr) {
            return bad("event " + event.Name + " names an unknown unit or is listed twice");
        }
        build.Events.push_back(std::move(event));
    }
    return build;
}

} // namespace

// Wraps ParseDocument so that a field present with the wrong JSON type, which makes nlohmann's
// value() or get() throw, is reported through *error like any other bad description.
std::optional<BuildFormat> ParseBuildFormat(const nlohmann::json& doc, const std::string& source,
                                            std::string* error) {
    try {
        return ParseDocument(doc, source, error);
    } catch (const nlohmann::json::exception& wrongType) {
        // A field of the wrong JSON type (a level given as text, say).
        Fail(error, source + ": not a trace format description: " + wrongType.what());
        return std::nullopt;
    }
}

// Builds the document in the field layout ParseDocument reads, with GUIDs in FormatGuid's braced
// form. Source is not written; ParseBuildFormat takes it from its caller instead.
nlohmann::json BuildFormatJson(const BuildFormat& build) {
    nlohmann::json units = nlohmann::json::array();
    for (const UnitFormat& unit : build.Units) {
        units.push_back(
            {{"unit", unit.Unit}, {"name", unit.Name}, {"message_guid", FormatGuid(unit.MessageGuid)}});
    }
    nlohmann::json events = nlohmann::json::array();
    for (const EventFormat& event : build.Events) {
        nlohmann::json values = nlohmann::json::array();
        for (const ValueFormat& value : event.Values) {
            values.push_back({{"name", value.Name},
                              {"kind", value.Kind},
                              {"width", value.Width},
                              {"meaning", value.Meaning}});
        }
        events.push_back({{"unit", event.Unit},
                          {"number", event.Number},
                          {"level", event.Level},
                          {"flag", event.Flag},
                          {"name", event.Name},
                          {"values", values}});
    }
    return {{"format", "corvaneline-trace-format"},          {"version", 1},   {"build", build.Build},
            {"control_guid", FormatGuid(build.ControlGuid)}, {"units", units}, {"events", events}};
}

// Reads and parses the file first, so only a description that parsed reaches the duplicate check.
// *error holds the message of whichever step failed.
bool FormatSet::Add(const std::string& path, std::string* error) {
    std::optional<BuildFormat> build = ReadBuildFormat(path, error);
    return build && Add(std::move(*build), error);
}

// Two descriptions clash when they share a build name or a control GUID, and both cases get the
// same "already described" message. Message GUIDs are not compared, so if two builds shared one,
// FindMessageGuid would return the build added first.
bool FormatSet::Add(BuildFormat build, std::string* error) {
    for (const BuildFormat& known : builds_) {
        if (known.Build == build.Build || IsEqualGUID(known.ControlGuid, build.ControlGuid)) {
            return Fail(error,
                        build.Source + ": build " + build.Build + " is already described by " + known.Source);
        }
    }
    builds_.push_back(std::move(build));
    return true;
}

// Collects matching names anywhere below the directory and sorts them, so files are added in the
// same order on every run. It then adds each file, stopping at the first failure; descriptions
// added before that failure stay in the set.
bool FormatSet::AddDirectory(const std::string& directory, std::string* error) {
    std::error_code ec;
    std::vector<std::string> paths;
    // A build's description lies in its driver package; the packages of all builds share a folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        // ".tracefmt.json" is 14 characters, so the size test demands a non-empty name in front of
        // it.
        if (name.size() > 14 && name.ends_with(".tracefmt.json")) {
            paths.push_back(entry.path().string());
        }
    }
    // The constructor records a failure to open the directory in ec and leaves the iterator at its
    // end. The loop then runs zero times, and the error is reported here.
    if (ec) {
        return Fail(error, "cannot read the directory " + directory + ": " + ec.message());
    }
    if (paths.empty()) {
        return Fail(error, "no trace format description (*.tracefmt.json) in " + directory);
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        if (!Add(path, error)) {
            return false;
        }
    }
    return true;
}

// Searches builds in the order they were added and their units in listed order. The returned
// pointers point into builds_ and hold until the set is next added to.
std::optional<FormatSet::Source> FormatSet::FindMessageGuid(const GUID& messageGuid) const {
    for (const BuildFormat& build : builds_) {
        for (const UnitFormat& unit : build.Units) {
            if (IsEqualGUID(unit.MessageGuid, messageGuid)) {
                return Source{&build, &unit};
            }
        }
    }
    return std::nullopt;
}

// Add keeps control GUIDs distinct, so at most one build can match.
const BuildFormat* FormatSet::FindControlGuid(const GUID& controlGuid) const {
    for (const BuildFormat& build : builds_) {
        if (IsEqualGUID(build.ControlGuid, controlGuid)) {
            return &build;
        }
    }
    return nullptr;
}

} // namespace cvreport
