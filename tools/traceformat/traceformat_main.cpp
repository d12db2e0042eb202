// cv_traceformat: writes the trace format description of one driver build, from the same event
// catalogue the driver compiles, so that a trace file can be decoded with nothing but the file and
// the description that was built beside the module.
//
//   cv_traceformat BUILD OUTPUT.json      BUILD is a build name, e.g. CorvaneLineA
//
// The description names each value's meaning (status, slot, sample type, mode, serial, circuit
// index, pointer or plain number) so that a decoder can print it in words without knowing the
// driver's sources. The field layout is documented in host/report/trace_description.h.
#define CV_SYSTEM_SIDE 1
#include "builds/build_identity.h"
#include "diagnostics/trace_catalogue_list.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* const UnitNames[CvTraceUnitCount] = {"driver", "device", "stream", "render circuit",
                                                 "capture circuit"};

std::string FormatGuid(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

struct KindInfo {
    const char* Label;
    int Width;
};

constexpr KindInfo KindOfU32{"u32", 4};
constexpr KindInfo KindOfU64{"u64", 8};
constexpr KindInfo KindOfPtr{"pointer", 8};
constexpr KindInfo KindOfStatus{"status", 4};
constexpr KindInfo KindOfGuid{"guid", 16};

// What a value stands for, from its kind and its name in the catalogue. The decoder prints each
// meaning in words; everything else is a plain number.
std::string Meaning(const KindInfo& kind, const char* name, unsigned unit) {
    if (std::strcmp(kind.Label, "status") == 0) {
        return "status";
    }
    if (std::strcmp(kind.Label, "pointer") == 0) {
        return "pointer";
    }
    if (std::strcmp(name, "ModeGuid") == 0) {
        return "mode";
    }
    if (std::strcmp(kind.Label, "guid") == 0) {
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
    if (std::strcmp(name, "CircuitIndex") == 0 && unit == CvTraceUnitDevice) {
        return "circuit-index";
    }
    return "number";
}

nlohmann::json Describe(int build) {
    const CV_BUILD_IDENTITY& identity = CvBuildIdentities[build];
    nlohmann::json units = nlohmann::json::array();
    for (unsigned unit = 0; unit < CvTraceUnitCount; ++unit) {
        units.push_back(nlohmann::json{{"unit", unit},
                                       {"name", UnitNames[unit]},
                                       {"message_guid", FormatGuid(identity.MessageGuids[unit])}});
    }
    nlohmann::json events = nlohmann::json::array();
    nlohmann::json values;
    unsigned currentUnit = 0;
#define CV_DESCRIBE_VALUE(Kind, Name)                                                                        \
    values.push_back(nlohmann::json{{"name", #Name},                                                         \
                                    {"kind", KindOf##Kind.Label},                                            \
                                    {"width", KindOf##Kind.Width},                                           \
                                    {"meaning", Meaning(KindOf##Kind, #Name, currentUnit)}});
#define CV_DESCRIBE_EVENT(Unit, Number, Level, Name, Values)                                                 \
    currentUnit = CvTraceUnit##Unit;                                                                         \
    values = nlohmann::json::array();                                                                        \
    Values events.push_back(nlohmann::json{{"unit", CvTraceUnit##Unit},                                      \
                                           {"number", Number},                                               \
                                           {"level", CvTraceLevel##Level},                                   \
                                           {"flag", CvTraceFlag##Unit},                                      \
                                           {"name", #Name},                                                  \
                                           {"values", values}});
    CV_TRACE_CATALOGUE(CV_DESCRIBE_EVENT, CV_DESCRIBE_VALUE)
#undef CV_DESCRIBE_EVENT
#undef CV_DESCRIBE_VALUE
    return {{"format", "corvaneline-trace-format"},
            {"version", 1},
            {"build", identity.BuildName},
            {"control_guid", FormatGuid(identity.TraceControlGuid)},
            {"units", units},
            {"events", events}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cv_traceformat BUILD OUTPUT.json\n");
        return 1;
    }
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        if (std::strcmp(CvBuildIdentities[build].BuildName, argv[1]) != 0) {
            continue;
        }
        std::ofstream out(argv[2], std::ios::trunc);
        out << Describe(build).dump(1) << '\n';
        out.close();
        if (!out) {
            std::fprintf(stderr, "cv_traceformat: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "cv_traceformat: no build is called %s\n", argv[1]);
    return 1;
}
