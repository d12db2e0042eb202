/*
 * Brings up only the driver's tracing inside a simulated system. SetUp loads a module whose entry
 * binds the kernel library and starts WPP, and TearDown runs WPP_CLEANUP before unloading the
 * module. The remaining helpers enable the provider in the test's session, decode what the session
 * collected, and read the driver's WPP control block.
 */
#include "traced_driver.h"

#include "diagnostics/trace_wpp.h"

// What the build writes as this file's .tmh.
#include <cv_wpp_km.h>

namespace {

// Kept so that TearDown hands WPP_CLEANUP the same driver object that WPP_INIT_TRACING was given.
PDRIVER_OBJECT TracedDriverObject = nullptr;

// The part of the loader stub that tracing needs: the kernel library, then the provider.
NTSTATUS TracingOnlyEntry(const CV_SYSTEM_BINDING* System, PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    PCV_DRIVER_GLOBALS globals = nullptr;
    NTSTATUS status =
        System->BindLibrary(System, "ntoskrnl", 10, 0, (const void**)&CvKernelFunctions, &globals);
    // On a failed bind the status is returned before the globals are set or tracing starts.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CvDriverGlobals = globals;
    TracedDriverObject = DriverObject;
    WPP_INIT_TRACING(DriverObject, (PUNICODE_STRING) nullptr);
    return STATUS_SUCCESS;
}

} // namespace

void TracedDriverTest::SetUp() {
    cvsim::LoadOptions options;
    options.Name = "traced";
    ASSERT_EQ(system_.Load(&TracingOnlyEntry, options, &module_), STATUS_SUCCESS);
    // A registered provider shows that WPP_INIT_TRACING ran.
    ASSERT_TRUE(cvsim::trace::IsProviderRegistered(CvBuildIdentity.TraceControlGuid));
}

void TracedDriverTest::TearDown() {
    // WPP_CLEANUP and Unload run only for a loaded module, with the cleanup first.
    if (module_ != nullptr) {
        WPP_CLEANUP(TracedDriverObject);
        system_.Unload(module_);
    }
}

void TracedDriverTest::EnableTracing(ULONG flags, UCHAR level) {
    ASSERT_TRUE(session_.Enable(CvBuildIdentity.TraceControlGuid, flags, level));
}

void TracedDriverTest::DisableTracing() {
    session_.Disable(CvBuildIdentity.TraceControlGuid);
}

std::vector<cvreport::TraceRecord> TracedDriverTest::DecodedEvents() {
    std::vector<cvreport::TraceRecord> decoded;
    for (const cvsim::trace::TraceEvent& event : session_.Events()) {
        decoded.push_back(cvreport::DecodeTraceRecord(event));
        // The event is decoded a second time only to print the text of a failing record.
        EXPECT_TRUE(decoded.back().Ok()) << cvreport::TraceRecordText(cvreport::DecodeTraceRecord(event), {});
    }
    return decoded;
}

TRACEHANDLE DriverLogger() {
    return WPP_CONTROL(WPP_BIT_CvTraceDriver).Logger;
}
ULONG DriverFlags() {
    return WPP_CONTROL(WPP_BIT_CvTraceDriver).Flags[0];
}
UCHAR DriverLevel() {
    return WPP_CONTROL(WPP_BIT_CvTraceDriver).Level;
}

const GUID& DriverTraceControlGuid() {
    return CvWppControlGuids[0];
}
