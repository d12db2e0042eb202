// The "ntoskrnl" table handed to a binding module, and the kernel routines that need no state of
// their own: IRQL, the performance counter, assertions and the trace routines (served by the trace
// part, the trace preprocessor stand-in's registration among them).
#include "core_internal.h"

#include <cstring>

namespace cvsim {
namespace kernel {

// Like every routine here, it first passes the globals to CheckModule, which reports globals that
// are not a loaded module's and reports any call other than a wait that follows a KeSetEvent still
// owing one.
KIRQL KeGetCurrentIrql(PCV_DRIVER_GLOBALS globals) {
    CheckModule(globals, "KeGetCurrentIrql");
    return CurrentIrql();
}

LARGE_INTEGER KeQueryPerformanceCounter(PCV_DRIVER_GLOBALS globals, PLARGE_INTEGER performanceFrequency) {
    CheckModule(globals, "KeQueryPerformanceCounter");
    // The frequency is written only when the caller passes somewhere to put it; the counter is
    // returned either way.
    if (performanceFrequency != nullptr) {
        performanceFrequency->QuadPart = PerformanceFrequency();
    }
    LARGE_INTEGER counter;
    counter.QuadPart = PerformanceCounter();
    return counter;
}

VOID CvWppRegisterProvider(PCV_DRIVER_GLOBALS globals, PDRIVER_OBJECT driverObject, LPCGUID controlGuid,
                           PCV_WPP_CONTROL_BLOCK control) {
    // The check is named after the tracing macro, so a bad-globals report points at
    // WPP_INIT_TRACING in driver source.
    CheckModule(globals, "WPP_INIT_TRACING");
    trace::RegisterProvider(globals, driverObject, controlGuid, control);
}

VOID CvWppUnregisterProvider(PCV_DRIVER_GLOBALS globals, PDRIVER_OBJECT driverObject) {
    CheckModule(globals, "WPP_CLEANUP");
    trace::UnregisterProvider(globals, driverObject);
}

NTSTATUS WmiTraceMessageVa(PCV_DRIVER_GLOBALS globals, TRACEHANDLE loggerHandle, ULONG messageFlags,
                           LPCGUID messageGuid, USHORT messageNumber, va_list messageArgList) {
    CheckModule(globals, "WmiTraceMessageVa");
    // The argument list is passed through untouched, so the trace part consumes it and its status
    // is the caller's.
    return trace::WmiTraceMessageVa(globals, loggerHandle, messageFlags, messageGuid, messageNumber,
                                    messageArgList);
}

// The platform takes the expression and file name as untyped pointers to their text.
VOID RtlAssert(PCV_DRIVER_GLOBALS globals, PVOID failedAssertionText, PVOID fileNameText, ULONG lineNumber,
               PSTR message) {
    CheckModule(globals, "RtlAssert");
    const auto* failedAssertion = static_cast<const char*>(failedAssertionText);
    const auto* fileName = static_cast<const char*>(fileNameText);
    // An assertion whose text is exactly the paged-code expression is reported as a paged-code
    // rule break with the current IRQL, not as a plain assertion.
    if (failedAssertion != nullptr && std::strcmp(failedAssertion, CV_PAGED_CODE_EXPRESSION) == 0) {
        VerifierViolation(rules::PagedCodeAtHighIrql, "PAGED_CODE", "IRQL %u at %s:%u", CurrentIrql(),
                          fileName != nullptr ? fileName : "?", lineNumber);
        return;
    }
    // The message suffix is optional: "x > 0" at a.c:7 with message "bad" reads "x > 0 at a.c:7:
    // bad", and without one "x > 0 at a.c:7".
    VerifierViolation(rules::Assertion, "RtlAssert", "%s at %s:%u%s%s",
                      failedAssertion != nullptr ? failedAssertion : "?",
                      fileName != nullptr ? fileName : "?", lineNumber, message != nullptr ? ": " : "",
                      message != nullptr ? message : "");
}

} // namespace kernel

// Each list entry becomes a designated initializer, so the list must follow the table's field
// order.
#define CV_SIM_TABLE_ENTRY_KERNEL(Ret, Name, Params, Args) .Name = &kernel::Name,
#define CV_SIM_TABLE_ENTRY_WDF(Ret, Name, Params, Args) .Name = &wdf::Name,

const CV_KERNEL_FUNCTIONS* KernelTable() {
    // Built once on first call; version 10.0 is what BindLibrary requires for the kernel library.
    static const CV_KERNEL_FUNCTIONS table = {.Size = sizeof(CV_KERNEL_FUNCTIONS),
                                              .MajorVersion = 10,
                                              .MinorVersion = 0,
                                              .RecordSizes = {},
                                              CV_KERNEL_FUNCTION_LIST(CV_SIM_TABLE_ENTRY_KERNEL)};
    return &table;
}

const CV_WDF_FUNCTIONS* WdfTable() {
    // These are the same version constants BindLibrary compares a requested framework version
    // against.
    static const CV_WDF_FUNCTIONS table = {.Size = sizeof(CV_WDF_FUNCTIONS),
                                           .MajorVersion = CV_WDF_MAJOR_VERSION,
                                           .MinorVersion = CV_WDF_MINOR_VERSION,
                                           .RecordSizes = {},
                                           CV_WDF_FUNCTION_LIST(CV_SIM_TABLE_ENTRY_WDF)};
    return &table;
}

} // namespace cvsim
