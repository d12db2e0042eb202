#include "tmf_format.h"

#include "trace_description.h"

#include "builds/build_identity.h"

#include <evntrace.h>

#include <cctype>
#include <cstdio>

namespace cvtmf {
namespace {

// Lower-case GUID without braces, as the formatter writes message GUIDs.
std::string GuidName(const GUID& guid) {
    std::string text = cvreport::FormatGuid(guid);
    std::string name;
    for (char c : text) {
        if (c != '{' && c != '}') {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return name;
}

struct ItemForm {
    const char* Format; // the formatter's conversion for the value
    const char* Type;   // the formatter's item type
};

// From a value's kind in the build's description.
ItemForm FormOf(const std::string& kind) {
    if (kind == "u64") {
        return {"I64u", "ItemULongLong"};
    }
    if (kind == "pointer") {
        return {"p", "ItemPtr"};
    }
    if (kind == "status") {
        return {"s", "ItemNTSTATUS"};
    }
    if (kind == "guid") {
        return {"s", "ItemGuid"};
    }
    return {"u", "ItemULong"};
}

// "render circuit" -> "render_circuit": message names are single tokens.
std::string Token(std::string text) {
    for (char& c : text) {
        c = c == ' ' ? '_' : c;
    }
    return text;
}

const char* LevelName(uint8_t level) {
    return level == TRACE_LEVEL_ERROR ? "TRACE_LEVEL_ERROR" : "TRACE_LEVEL_INFORMATION";
}

// Item numbers start at 10; the formatter keeps the lower ones for its own prefix fields.
constexpr int FirstItem = 10;

} // namespace

std::string FileName(int build, uint32_t unit) {
    return GuidName(CvBuildIdentities[build].MessageGuids[unit]) + ".tmf";
}

std::string Describe(int build, uint32_t unit) {
    const CV_BUILD_IDENTITY& identity = CvBuildIdentities[build];
    const cvreport::BuildFormat& description = cvreport::CatalogueFormat(build);
    const std::string unitName = description.FindUnit(unit)->Name;
    std::string text = "// Trace message formats of " + std::string(identity.BuildName) + ", " + unitName +
                       " events. Generated at build time; do not edit.\n";
    text += GuidName(identity.MessageGuids[unit]) + " " + identity.BuildName +
            " // SRC=diagnostics/trace_catalogue_list.h MJ= MN=\n";
    for (const cvreport::EventFormat& event : description.Events) {
        if (event.Unit != unit) {
            continue;
        }
        std::string format = "%0" + std::string(event.Name);
        std::string items;
        int item = FirstItem;
        for (const cvreport::ValueFormat& value : event.Values) {
            ItemForm form = FormOf(value.Kind);
            format += " " + std::string(value.Name) + "=%" + std::to_string(item) + "!" + form.Format + "!";
            items += std::string(value.Name) + ", " + form.Type + " -- " + std::to_string(item) + "\n";
            ++item;
        }
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%X", static_cast<unsigned>(event.Flag));
        text += "#typev " + std::string(identity.BuildName) + "_" + Token(unitName) + "_" +
                std::to_string(event.Number) + " " + std::to_string(event.Number) + " \"" + format +
                "\" // LEVEL=" + LevelName(event.Level) + " FLAGS=" + flags + "\n{\n" + items + "}\n";
    }
    return text;
}

} // namespace cvtmf
