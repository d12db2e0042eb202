/*
 * Runs a FakeTraceDriver as a simulated module. Load stores the object in the file-scope pointer
 * Loading only while system.Load runs, and FakeEntry reads it from there. FakeEntry binds the
 * kernel library into the object's Kernel and Globals, then records the driver object. Unless
 * RegisterAtEntry is false, it also registers the provider. Send passes its variadic items to the
 * kernel's trace-message routine.
 */
#include "fake_trace_driver.h"

namespace {

FakeTraceDriver* Loading = nullptr;

NTSTATUS FakeEntry(const CV_SYSTEM_BINDING* System, PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    FakeTraceDriver* fake = Loading;
    NTSTATUS status = System->BindLibrary(System, "ntoskrnl", 10, 0,
                                          reinterpret_cast<const void**>(&fake->Kernel), &fake->Globals);
    if (!NT_SUCCESS(status)) {
        // If binding fails, neither DriverObject nor the provider is set up, and the loader
        // receives the failure status.
        return status;
    }
    fake->DriverObject = DriverObject;
    if (fake->RegisterAtEntry) {
        fake->StartTracing();
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FakeTraceDriver::Load(cvsim::System& system, const char* name) {
    Loading = this;
    cvsim::LoadOptions options;
    options.Name = name;
    NTSTATUS status = system.Load(&FakeEntry, options, &Module);
    Loading = nullptr;
    return status;
}

NTSTATUS FakeTraceDriver::Send(TRACEHANDLE logger, ULONG messageFlags, LPCGUID messageGuid, USHORT number,
                               ...) {
    va_list args;
    va_start(args, number);
    NTSTATUS status = Kernel->WmiTraceMessageVa(Globals, logger, messageFlags, messageGuid, number, args);
    va_end(args);
    return status;
}
