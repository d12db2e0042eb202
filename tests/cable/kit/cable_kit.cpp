#include "cable_kit.h"

namespace cablekit {

namespace {

constexpr ULONG AllTraceFlags = 0x3;

} // namespace

void PrintTo(const EventId& id, std::ostream* out) {
    *out << cvtrace::UnitName(id.Unit) << " " << id.Number;
}

std::string ModulePath(int build) {
    return build == 0 ? CV_TEST_MODULE_A : CV_TEST_MODULE_B;
}

Cable::Cable(const cvsim::LoadOptions& options, std::optional<int> moduleBuild,
             const std::function<void()>& beforeLoad)
    : Trace(cvtrace::CatalogueClassifier()), Build(moduleBuild.value_or(0)) {
    Trace.Enable(CvBuildIdentities[Build].TraceControlGuid, AllTraceFlags, TRACE_LEVEL_INFORMATION);
    if (beforeLoad) {
        beforeLoad();
    }
    if (moduleBuild) {
        LoadStatus = cvhost::CableDriver::LoadFile(System, ModulePath(*moduleBuild), options, &Driver);
    } else {
        LoadStatus = cvhost::CableDriver::LoadEntry(System, CvModuleEntry, options, &Driver);
    }
}

Cable::~Cable() {
    Driver.reset();
}

PCV_ADAPTIVE_DEVICE Cable::DeviceContext() const {
    return GetDeviceContext(Device());
}

std::vector<cvtrace::DecodedEvent> Cable::TakeEvents() {
    std::vector<cvtrace::DecodedEvent> decoded;
    for (const cvsim::trace::TraceEvent& event : Trace.TakeEvents()) {
        decoded.push_back(cvtrace::Decode(event));
    }
    return decoded;
}

std::vector<EventId> Cable::Ids(const std::vector<cvtrace::DecodedEvent>& events) {
    std::vector<EventId> ids;
    for (const cvtrace::DecodedEvent& event : events) {
        ids.push_back({event.Unit, event.Number});
    }
    return ids;
}

std::string Describe(const std::vector<cvsim::VerifierReport>& reports) {
    std::string text;
    for (const cvsim::VerifierReport& report : reports) {
        text += report.Rule + ": " + report.Call + ": " + report.Details + "\n";
    }
    return text;
}

} // namespace cablekit
