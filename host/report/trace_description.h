// Trace format descriptions: what a decoder knows about one driver build's events. A description
// comes from one of two places, and decoding is the same either way:
//  - the file the build writes beside its module (CorvaneLineA.tracefmt.json), which is all
//    `corvane trace` and tracedecode need besides the trace file;
//  - the event catalogue the driver compiles (CatalogueFormats), for the commands and tests that
//    decode a session of their own in memory, and for cv_traceformat, which writes the files.
//
// A description is one JSON object:
//   format        "corvaneline-trace-format"
//   version       1
//   build         the build name, e.g. "CorvaneLineA"
//   control_guid  the provider's control GUID, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
//   units         [{unit, name, message_guid}] for units 0 to 4
//   events        [{unit, number, level, flag, name, values: [{name, kind, width, meaning}]}]
// kind is u32, u64, pointer, status or guid; meaning is status, slot, sample-type, mode, serial,
// circuit-index, pointer, guid or number, and chooses how the value is put in words.
#pragma once

#include <ntddk.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvreport {

struct ValueFormat {
    std::string Name;
    std::string Kind;
    std::string Meaning;
    uint32_t Width = 0;
};

struct EventFormat {
    uint32_t Unit = 0;
    uint16_t Number = 0;
    uint8_t Level = 0;
    uint32_t Flag = 0;
    std::string Name;
    std::vector<ValueFormat> Values;
};

struct UnitFormat {
    uint32_t Unit = 0;
    std::string Name;
    GUID MessageGuid{};
};

struct BuildFormat {
    std::string Build;
    std::string Source; // the file it was read from
    GUID ControlGuid{};
    std::vector<UnitFormat> Units;
    std::vector<EventFormat> Events;

    const EventFormat* FindEvent(uint32_t unit, uint16_t number) const;
    const UnitFormat* FindUnit(uint32_t unit) const;
};

// Reads one description; nullopt with *error when the file is missing or not a description.
std::optional<BuildFormat> ReadBuildFormat(const std::string& path, std::string* error);
// The same from a parsed document; `source` names it in messages.
std::optional<BuildFormat> ParseBuildFormat(const nlohmann::json& doc, const std::string& source,
                                            std::string* error);
// The document ReadBuildFormat reads.
nlohmann::json BuildFormatJson(const BuildFormat& build);

// The descriptions a decoder has: each build once.
class FormatSet {
public:
    // False with *error when the file cannot be read or names a build already present.
    bool Add(const std::string& path, std::string* error);
    // False with *error when the build is already present.
    bool Add(BuildFormat build, std::string* error);
    // Adds every *.tracefmt.json of a directory; false with *error when none is there or one
    // cannot be read.
    bool AddDirectory(const std::string& directory, std::string* error);

    struct Source {
        const BuildFormat* Build;
        const UnitFormat* Unit;
    };
    std::optional<Source> FindMessageGuid(const GUID& messageGuid) const;
    const BuildFormat* FindControlGuid(const GUID& controlGuid) const;
    bool Empty() const { return builds_.empty(); }
    const std::vector<BuildFormat>& Builds() const { return builds_; }

private:
    std::vector<BuildFormat> builds_;
};

// Both builds described from the event catalogue the driver compiles (made once, never changed).
const FormatSet& CatalogueFormats();
// One build's description from the catalogue; the builds share the catalogue and differ in names
// and GUIDs only.
const BuildFormat& CatalogueFormat(int build = 0);

std::string FormatGuid(const GUID& guid);
std::optional<GUID> ParseGuid(const std::string& text);

} // namespace cvreport
