// Both builds' trace format descriptions from the event catalogue the driver compiles: the same
// X-macro expansion the driver uses, so a description cannot disagree with the driver about
// numbers, levels or value widths. cv_traceformat writes these to the files beside the modules.
#define CV_SYSTEM_SIDE 1
#include "trace_description.h"

#include "builds/build_identity.h"
#include "diagnostics/trace_catalogue_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvreport {

namespace {

const char* const UnitNames[CvTraceUnitCount] = {"driver", "device", "stream", "render circuit",
                                                 "capture circuit"};

struct KindInfo {
    const char* Label;
    uint32_t Width;
};

constexpr KindInfo KindOfU32{"u32", 4};
constexpr KindInfo KindOfU64{"u64", 8};
constexpr KindInfo KindOfPtr{"pointer", 8};
constexpr KindInfo KindOfStatus{"status", 4};
constexpr KindInfo KindOfGuid{"guid", 16};

// What a value stands for, from its kind and its name in the catalogue. The decoder puts each
// meaning in words; everything else is a plain number.
std::string Meaning(const KindInfo& kind, const char* name, uint32_t unit) {
    const std::string label = kind.Label;
    if (label == "status" || label == "pointer") {
        return label;
    }
    if (std::strcmp(name, "ModeGuid") == 0) {
        return "mode";
    }
    if (label == "guid") {
        return "guid";
    }
    if (std::strcmp(name, "Slot") == 0) {
        return "slot";
    }
    if (std::strcmp(name, "SampleType") == 0) {
        return "sample-type";
    }
    if (std::strcmp(name, "SerialNumber") == 0) {
        return "serial";
    }
    // Only the device's circuit index counts circuits; elsewhere the name is a plain number.
    if (std::strcmp(name, "CircuitIndex") == 0 && unit == CvTraceUnitDevice) {
        return "circuit-index";
    }
    return "number";
}

std::vector<EventFormat> CatalogueEvents() {
    std::vector<EventFormat> events;
// The parameters are not named after EventFormat's members, which the bodies assign.
#define CV_DESCRIBE_VALUE(KindSuffix, ValueName)                                                             \
    event.Values.push_back(ValueFormat{#ValueName, KindOf##KindSuffix.Label,                                 \
                                       Meaning(KindOf##KindSuffix, #ValueName, event.Unit),                  \
                                       KindOf##KindSuffix.Width});
#define CV_DESCRIBE_EVENT(UnitSuffix, EventNumber, LevelSuffix, EventName, ValueList)                        \
    {                                                                                                        \
        EventFormat event;                                                                                   \
        event.Unit = CvTraceUnit##UnitSuffix;                                                                \
        event.Number = EventNumber;                                                                          \
        event.Level = CvTraceLevel##LevelSuffix;                                                             \
        event.Flag = CvTraceFlag##UnitSuffix;                                                                \
        event.Name = #EventName;                                                                             \
        ValueList events.push_back(std::move(event));                                                        \
    }
    CV_TRACE_CATALOGUE(CV_DESCRIBE_EVENT, CV_DESCRIBE_VALUE)
#undef CV_DESCRIBE_EVENT
#undef CV_DESCRIBE_VALUE
    return events;
}

FormatSet DescribeBuilds() {
    const std::vector<EventFormat> events = CatalogueEvents();
    FormatSet formats;
    for (const CV_BUILD_IDENTITY& identity : CvBuildIdentities) {
        BuildFormat build;
        build.Build = identity.BuildName;
        build.Source =
            std::string("the event catalogue compiled into this program (") + identity.BuildName + ")";
        build.ControlGuid = identity.TraceControlGuid;
        for (uint32_t unit = 0; unit < CvTraceUnitCount; ++unit) {
            build.Units.push_back(UnitFormat{unit, UnitNames[unit], identity.MessageGuids[unit]});
        }
        build.Events = events;
        std::string error;
        // The identities differ in name and GUIDs by construction; a clash is a build defect.
        if (!formats.Add(std::move(build), &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
    return formats;
}

} // namespace

const FormatSet& CatalogueFormats() {
    static const FormatSet formats = DescribeBuilds();
    return formats;
}

const BuildFormat& CatalogueFormat(int build) {
    return CatalogueFormats().Builds().at(static_cast<size_t>(build));
}

} // namespace cvreport
