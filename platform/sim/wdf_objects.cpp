// Framework routines for the driver and device objects, contexts, references and delete.
#include "core_internal.h"

namespace cvsim {
namespace wdf {

// Checks run in a fixed order: a wrong IRQL is reported but creation goes on; a bad config or a
// driver object other than the module's returns STATUS_INVALID_PARAMETER; a second driver returns
// STATUS_INVALID_DEVICE_STATE; an injected failure returns before anything is stored.
NTSTATUS WdfDriverCreate(PCV_DRIVER_GLOBALS globals, PDRIVER_OBJECT driverObject,
                         PCUNICODE_STRING registryPath, PWDF_OBJECT_ATTRIBUTES driverAttributes,
                         PWDF_DRIVER_CONFIG driverConfig, WDFDRIVER* driver) {
    static constexpr const char* call = "WdfDriverCreate";
    CheckModule(globals, call);
    (void)registryPath;
    if (CurrentIrql() != PASSIVE_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    if (driverConfig == nullptr || driverConfig->Size != sizeof(WDF_DRIVER_CONFIG) ||
        driverObject != globals->DriverObject) {
        VerifierViolation(rules::InvalidParameter, call, "config %p, driver object %p",
                          static_cast<void*>(driverConfig), static_cast<void*>(driverObject));
        return STATUS_INVALID_PARAMETER;
    }
    if (globals->Driver.load() != nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "the module already has a driver object");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    if (ShouldFail(call, &status)) {
        return status;
    }
    // The pool tag and the driver handle are kept in the module's globals; WdfDeviceCreate reads
    // Driver to parent each device to it.
    globals->DriverPoolTag = driverConfig->DriverPoolTag;
    auto payload = std::make_unique<DriverPayload>();
    payload->Config = *driverConfig;
    WDFOBJECT handle = CreateObject(
        ObjectCreateParams{globals, ObjectKind::Driver, driverAttributes, nullptr, std::move(payload), call});
    globals->Driver = static_cast<WDFDRIVER>(handle);
    if (driver != nullptr) {
        *driver = static_cast<WDFDRIVER>(handle);
    }
    return STATUS_SUCCESS;
}

// The driver object comes from the module that owns the handle, or nullptr if none is found.
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(PCV_DRIVER_GLOBALS globals, WDFDRIVER driver) {
    static constexpr const char* call = "WdfDriverWdmGetDriverObject";
    CheckModule(globals, call);
    // The lookup below runs whatever CheckObject reports.
    CheckObject(driver, ObjectKind::Driver, call);
    PCV_DRIVER_GLOBALS owner = ModuleOf(driver, call);
    return owner != nullptr ? owner->DriverObject : nullptr;
}

// Rejects a null init, one from another module, or one already consumed by WdfDeviceCreate, so
// each init creates at most one device.
static bool CheckDeviceInit(PCV_DRIVER_GLOBALS globals, PWDFDEVICE_INIT deviceInit, const char* call) {
    if (deviceInit == nullptr || deviceInit->Module != globals || deviceInit->Consumed) {
        VerifierViolation(rules::InvalidParameter, call,
                          "device init %p is not a live device init of this module",
                          static_cast<void*>(deviceInit));
        return false;
    }
    return true;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PCV_DRIVER_GLOBALS globals, PWDFDEVICE_INIT deviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    static constexpr const char* call = "WdfDeviceInitSetPnpPowerEventCallbacks";
    CheckModule(globals, call);
    if (!CheckDeviceInit(globals, deviceInit, call)) {
        return;
    }
    if (callbacks == nullptr || callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        VerifierViolation(rules::InvalidParameter, call, "callbacks %p", static_cast<void*>(callbacks));
        return;
    }
    // Copied by value, so the caller's callback structure need not outlive this call;
    // WdfDeviceCreate later copies it on to the device.
    deviceInit->PnpPowerCallbacks = *callbacks;
    deviceInit->PnpPowerCallbacksSet = true;
}

// Needs WdfDriverCreate first, since the device is parented to the module's driver. A null
// deviceInit or device pointer returns STATUS_INVALID_PARAMETER without a report; a bad init is
// reported by CheckDeviceInit.
NTSTATUS WdfDeviceCreate(PCV_DRIVER_GLOBALS globals, PWDFDEVICE_INIT* deviceInit,
                         PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
    static constexpr const char* call = "WdfDeviceCreate";
    CheckModule(globals, call);
    if (CurrentIrql() != PASSIVE_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    if (deviceInit == nullptr || device == nullptr || !CheckDeviceInit(globals, *deviceInit, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (ShouldFail(call, &status)) {
        return status;
    }
    WDFDRIVER driver = globals->Driver.load();
    if (driver == nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "no driver object");
        return STATUS_INVALID_DEVICE_STATE;
    }
    PWDFDEVICE_INIT init = *deviceInit;
    auto payload = std::make_unique<DevicePayload>();
    payload->PnpPowerCallbacks = init->PnpPowerCallbacks;
    // AcxState is moved out, so the init is spent: it is marked consumed and the caller's pointer
    // nulled, and a second create with it is caught by CheckDeviceInit.
    payload->AcxState = std::move(init->AcxState);
    WDFOBJECT handle = CreateObject(
        ObjectCreateParams{globals, ObjectKind::Device, attributes, driver, std::move(payload), call});
    init->Consumed = true;
    *deviceInit = nullptr;
    *device = static_cast<WDFDEVICE>(handle);
    StateOf(globals).Device = static_cast<WDFDEVICE>(handle);
    return STATUS_SUCCESS;
}

// Module check, then the context lookup by handle and type info.
PVOID WdfObjectGetTypedContextWorker(PCV_DRIVER_GLOBALS globals, WDFOBJECT handle,
                                     PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
    static constexpr const char* call = "WdfObjectGetTypedContextWorker";
    CheckModule(globals, call);
    return ContextOf(handle, typeInfo, call);
}

// Reference and dereference only check the module, then pass tag, line and file on unchanged.
VOID WdfObjectReferenceActual(PCV_DRIVER_GLOBALS globals, WDFOBJECT handle, PVOID tag, LONG line,
                              PCSTR file) {
    static constexpr const char* call = "WdfObjectReferenceActual";
    CheckModule(globals, call);
    ReferenceObject(handle, tag, line, file, call);
}

VOID WdfObjectDereferenceActual(PCV_DRIVER_GLOBALS globals, WDFOBJECT handle, PVOID tag, LONG line,
                                PCSTR file) {
    static constexpr const char* call = "WdfObjectDereferenceActual";
    CheckModule(globals, call);
    DereferenceObject(handle, tag, line, file, call);
}

// A dead or unknown handle is reported through CheckObject; the driver and device cannot be
// deleted through this call; an IRQL above DISPATCH_LEVEL is reported, but deletion still
// proceeds.
VOID WdfObjectDelete(PCV_DRIVER_GLOBALS globals, WDFOBJECT object) {
    static constexpr const char* call = "WdfObjectDelete";
    CheckModule(globals, call);
    if (!IsObjectAlive(object)) {
        CheckObject(object, call); // reports the dead or unknown handle
        return;
    }
    ObjectKind kind = KindOf(object, call);
    if (kind == ObjectKind::Driver || kind == ObjectKind::Device) {
        VerifierViolation(rules::InvalidParameter, call, "the %s object belongs to the system",
                          KindName(kind));
        return;
    }
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    DeleteObjectAsDriver(object, call);
}

} // namespace wdf
} // namespace cvsim
