// Driver entry and unload: tracing comes up first so that every failure of the framework
// registration can be reported, and goes down last.
#include "cv_driver.h"
#include "../diagnostics/cv_diagnostics.h"
#include "../diagnostics/trace_wpp.h"
#include "../dsp/filter_kernels.h"

#include "driver_entry.tmh"

namespace {

// The version of the audio class extension whose behaviour the circuits and streams rely on.
constexpr ULONG RequiredAcxMajorVersion = 1;
constexpr ULONG RequiredAcxMinorVersion = 0;

} // namespace

// PASSIVE_LEVEL, called once by the loader stub after the frameworks are bound. On failure the
// stub unbinds them again, so tracing must already be stopped when a failure is returned.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    CV_TRACE(CvTraceUnitDriver, 10);
    // Before any device exists, so no converter ever runs while the choice is made.
    SelectFilterKernels();

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAddCallback);
    config.EvtDriverUnload = DriverUnloadCallback;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = CvBuildIdentity.DriverPoolTag;

    WDFDRIVER driver = nullptr;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(CvTraceUnitDriver, 11, CvStatus(status));
        WPP_CLEANUP(DriverObject);
        return status;
    }

    ACX_DRIVER_CONFIG acxConfig;
    ACX_DRIVER_CONFIG_INIT(&acxConfig);
    status = AcxDriverInitialize(driver, &acxConfig);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(CvTraceUnitDriver, 12, CvStatus(status));
        WPP_CLEANUP(DriverObject);
        return status;
    }

    ACX_DRIVER_VERSION_AVAILABLE_PARAMS version;
    ACX_DRIVER_VERSION_AVAILABLE_PARAMS_INIT(&version, RequiredAcxMajorVersion, RequiredAcxMinorVersion);
    if (!AcxDriverIsVersionAvailable(driver, &version)) {
        CV_TRACE(CvTraceUnitDriver, 13, CvU32(RequiredAcxMajorVersion), CvU32(RequiredAcxMinorVersion));
        WPP_CLEANUP(DriverObject);
        return STATUS_NOT_SUPPORTED;
    }
    CV_TRACE(CvTraceUnitDriver, 14, CvU32(RequiredAcxMajorVersion), CvU32(RequiredAcxMinorVersion));
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; the device is gone by now, so only tracing is left to stop.
VOID DriverUnloadCallback(WDFDRIVER Driver) {
    CV_TRACE(CvTraceUnitDriver, 15);
    WPP_CLEANUP(WdfDriverWdmGetDriverObject(Driver));
}
