// The loader stub linked into every driver module. It binds the kernel, the framework
// ("KmdfLibrary" 1.31) and the audio class extension ("Acx" 1.1) before DriverEntry runs, and
// unbinds them when DriverEntry fails. After a successful load the system owns the unbinding
// (after the driver's unload callback).
#include <acx.h>

// Defined by the driver itself; it is called only after all three libraries are bound.
extern "C" DRIVER_INITIALIZE DriverEntry;

extern "C" {
// A non-null table pointer marks a bound library, which CvUnbindModuleLibraries relies on;
// CvDriverGlobals holds the globals from the latest successful bind.
PCV_DRIVER_GLOBALS CvDriverGlobals CV_MODULE_LOCAL = nullptr;
const CV_KERNEL_FUNCTIONS* CvKernelFunctions CV_MODULE_LOCAL = nullptr;
const CV_WDF_FUNCTIONS* WdfFunctions CV_MODULE_LOCAL = nullptr;
const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL = nullptr;
}

#define CV_KERNEL_LIBRARY_NAME "ntoskrnl"

namespace {

// On failure CvDriverGlobals keeps its earlier value.
NTSTATUS BindOne(const CV_SYSTEM_BINDING* System, PCSTR Name, ULONG Major, ULONG Minor, const void** Table) {
    PCV_DRIVER_GLOBALS globals = nullptr;
    NTSTATUS status = System->BindLibrary(System, Name, Major, Minor, Table, &globals);
    if (NT_SUCCESS(status)) {
        CvDriverGlobals = globals;
    }
    return status;
}

} // namespace

// Binds the kernel, the framework, then ACX, stopping at the first failure and unbinding whatever
// was already bound.
NTSTATUS CvBindModuleLibraries(const CV_SYSTEM_BINDING* System) {
    NTSTATUS status = BindOne(System, CV_KERNEL_LIBRARY_NAME, 10, 0, (const void**)&CvKernelFunctions);
    if (NT_SUCCESS(status)) {
        status = BindOne(System, CV_WDF_LIBRARY_NAME, CV_WDF_MAJOR_VERSION, CV_WDF_MINOR_VERSION,
                         (const void**)&WdfFunctions);
    }
    if (NT_SUCCESS(status)) {
        status = BindOne(System, CV_ACX_LIBRARY_NAME, CV_ACX_MAJOR_VERSION, CV_ACX_MINOR_VERSION,
                         (const void**)&AcxFunctions);
    }
    if (!NT_SUCCESS(status)) {
        CvUnbindModuleLibraries(System);
    }
    return status;
}

// Unbinds in reverse order and nulls each pointer, so a repeated call does nothing.
VOID CvUnbindModuleLibraries(const CV_SYSTEM_BINDING* System) {
    if (AcxFunctions != nullptr) {
        System->UnbindLibrary(System, CV_ACX_LIBRARY_NAME, CvDriverGlobals);
        AcxFunctions = nullptr;
    }
    if (WdfFunctions != nullptr) {
        System->UnbindLibrary(System, CV_WDF_LIBRARY_NAME, CvDriverGlobals);
        WdfFunctions = nullptr;
    }
    if (CvKernelFunctions != nullptr) {
        System->UnbindLibrary(System, CV_KERNEL_LIBRARY_NAME, CvDriverGlobals);
        CvKernelFunctions = nullptr;
    }
}

extern "C" CV_MODULE_EXPORT NTSTATUS CvModuleEntry(const CV_SYSTEM_BINDING* System,
                                                   PDRIVER_OBJECT DriverObject,
                                                   PUNICODE_STRING RegistryPath) {
    // Any Size at least the expected one is accepted, so a larger binding structure also passes.
    if (System == nullptr || System->Size < sizeof(CV_SYSTEM_BINDING)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CvBindModuleLibraries(System);
    if (NT_SUCCESS(status)) {
        status = DriverEntry(DriverObject, RegistryPath);
        if (!NT_SUCCESS(status)) {
            // On success the libraries stay bound for the system to release.
            CvUnbindModuleLibraries(System);
        }
    }
    return status;
}
