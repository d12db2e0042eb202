// What the driver, circuit and cable tests share: CorvaneLineA loaded into a fresh simulated
// system (from the entry linked into the test, or from a module file), with a trace session on its
// provider and a verifier recorder, and decoded trace events to assert on.
#pragma once

// Driver headers first: the simulation's trace header hides the driver's platform forwarders.
#include "Source/common/adaptive_acx/cv_adaptive_records.h"
#include "builds/build_identity.h"

#include "audiostack/cable_driver.h"
#include "trace_report.h"

#include <cvsim/system.h>
#include <cvsim/trace.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry; // CorvaneLineA, linked into the test

namespace cablekit {

// Module files of both builds, compiled in by CMake.
std::string ModulePath(int build);

struct EventId {
    uint32_t Unit;
    uint16_t Number;
    bool operator==(const EventId&) const = default;
};
void PrintTo(const EventId& id, std::ostream* out);

class Cable {
public:
    // Loads CorvaneLineA from the linked entry, or a build's module file, with tracing enabled for
    // every event; Start() is separate so that tests can fail it. beforeLoad runs once the fresh
    // system exists (e.g. to arm a fault for DriverEntry).
    explicit Cable(const cvsim::LoadOptions& options = {}, std::optional<int> moduleBuild = std::nullopt,
                   const std::function<void()>& beforeLoad = {});
    ~Cable();

    NTSTATUS Start() { return Driver->Start(); }
    WDFDEVICE Device() const { return Driver->Device(); }
    PCV_ADAPTIVE_DEVICE DeviceContext() const; // only for the linked build
    cvsim::ModuleLedger Ledger() const { return Driver->Ledger(); }

    // Decoded events since the last call.
    std::vector<cvreport::TraceRecord> TakeEvents();
    static std::vector<EventId> Ids(const std::vector<cvreport::TraceRecord>& events);

    cvsim::System System;
    cvsim::VerifierRecorder Verifier;
    cvsim::trace::Session Trace;
    int Build = 0;
    NTSTATUS LoadStatus = STATUS_UNSUCCESSFUL;
    std::unique_ptr<cvhost::CableDriver> Driver; // null when the load failed
};

// Every verifier report as "rule: call: details" lines (for assertion messages).
std::string Describe(const std::vector<cvsim::VerifierReport>& reports);

} // namespace cablekit
