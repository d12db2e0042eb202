/*
 * Builds the Cable fixture: tracing is enabled, the optional hook runs, then the driver loads from
 * a module file or from the linked entry. The rest decodes drained trace events and formats ids
 * and verifier reports for messages.
 */
#include "cable_kit.h"

namespace cablekit {

namespace {

constexpr ULONG AllTraceFlags = 0x3;

} // namespace

void PrintTo(const EventId& id, std::ostream* out) {
    // An unknown unit prints as "unit N", so a failure message still shows the raw id.
    const cvreport::UnitFormat* unit = cvreport::CatalogueFormat().FindUnit(id.Unit);
    *out << (unit != nullptr ? unit->Name : "unit " + std::to_string(id.Unit)) << " " << id.Number;
}

std::string ModulePath(int build) {
    return build == 0 ? CV_TEST_MODULE_A : CV_TEST_MODULE_B;
}

Cable::Cable(const cvsim::LoadOptions& options, std::optional<int> moduleBuild,
             const std::function<void()>& beforeLoad)
    : Trace(cvreport::CatalogueClassifier()), Build(moduleBuild.value_or(0)) {
    Trace.Enable(CvBuildIdentities[Build].TraceControlGuid, AllTraceFlags, TRACE_LEVEL_INFORMATION);
    if (beforeLoad) {
        beforeLoad();
    }
    if (moduleBuild) {
        // LoadStatus keeps the result. On failure Driver may stay null, and Start, Device and
        // Ledger dereference it.
        LoadStatus = cvhost::CableDriver::LoadFile(System, ModulePath(*moduleBuild), options, &Driver);
    } else {
        LoadStatus = cvhost::CableDriver::LoadEntry(System, CvModuleEntry, options, &Driver);
    }
}

Cable::~Cable() {
    // Releases the driver before any member, System included, is torn down.
    Driver.reset();
}

PCV_ADAPTIVE_DEVICE Cable::DeviceContext() const {
    return GetDeviceContext(Device());
}

std::vector<cvreport::TraceRecord> Cable::TakeEvents() {
    std::vector<cvreport::TraceRecord> decoded;
    for (const cvsim::trace::TraceEvent& event : Trace.TakeEvents()) {
        decoded.push_back(cvreport::DecodeTraceRecord(event));
    }
    return decoded;
}

std::vector<EventId> Cable::Ids(const std::vector<cvreport::TraceRecord>& events) {
    std::vector<EventId> ids;
    for (const cvreport::TraceRecord& event : events) {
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
