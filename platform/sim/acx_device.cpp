// Driver and device routines of the audio class extension: driver initialisation and the version
// query, the device-init and device configuration, and adding and removing circuits.
#include "acx_state.h"

#include "cvsim/system.h"

#include <algorithm>

namespace cvsim::acx::routines {

namespace {

// The minor version of ACX 1 that a module's table reports.
ULONG RunningMinorVersion(PCV_DRIVER_GLOBALS module) {
    // A module flagged OlderAcx reports minor version 0; any other module reports
    // CV_ACX_MINOR_VERSION.
    return module->OlderAcx ? 0 : CV_ACX_MINOR_VERSION;
}

// Demands an exact match, so a record from a smaller or larger layout is refused; AcxPinCreate, by
// contrast, accepts any size from its base layout up.
bool RequireSize(ULONG actual, size_t expected, const char* what, const char* call) {
    if (actual != expected) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "%s->Size is %u, expected %zu", what, actual,
                          expected);
        return false;
    }
    return true;
}

} // namespace

// The order is: argument and IRQL checks, driver ownership, a possible injected failure, then the
// one-time attach under the lock. The config is copied by value, so the driver may reuse or free
// its own structure afterwards. A second call on the same driver returns
// STATUS_INVALID_DEVICE_STATE and keeps the first config.
NTSTATUS AcxDriverInitialize(PCV_DRIVER_GLOBALS module, WDFDRIVER driver, PACX_DRIVER_CONFIG config) {
    constexpr const char* call = "AcxDriverInitialize";
    CheckModule(module, call);
    // The checks short-circuit, so config->Size is read only after the pointer has been found
    // non-null.
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(config, "Config", call) ||
        !RequireSize(config->Size, sizeof(ACX_DRIVER_CONFIG), "Config", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* payload = OwnPayload<DriverPayload>(module, driver, ObjectKind::Driver, call);
    if (payload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // When ShouldFail picks this call, the status it wrote is returned and nothing is attached.
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    if (payload->AcxState != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto state = std::make_unique<DriverAcxPayload>();
    state->Config = *config;
    payload->AcxState = std::move(state);
    return STATUS_SUCCESS;
}

BOOLEAN AcxDriverIsVersionAvailable(PCV_DRIVER_GLOBALS module, WDFDRIVER driver,
                                    PACX_DRIVER_VERSION_AVAILABLE_PARAMS params) {
    constexpr const char* call = "AcxDriverIsVersionAvailable";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(params, "Params", call) ||
        !RequireSize(params->Size, sizeof(ACX_DRIVER_VERSION_AVAILABLE_PARAMS), "Params", call)) {
        return FALSE;
    }
    if (OwnPayload<DriverPayload>(module, driver, ObjectKind::Driver, call) == nullptr) {
        return FALSE;
    }
    // The knob stands for a system whose ACX predates 1.0: nothing of ACX 1 is there.
    if (module->Acx10Unavailable) {
        return FALSE;
    }
    // Only major version 1 is answered. For a module flagged OlderAcx, 1.0 gives TRUE while 1.1
    // and 2.0 give FALSE; without that flag, any minor version up to CV_ACX_MINOR_VERSION gives
    // TRUE.
    return params->MajorVersion == 1 && params->MinorVersion <= RunningMinorVersion(module) ? TRUE : FALSE;
}

NTSTATUS AcxDeviceInitInitialize(PCV_DRIVER_GLOBALS module, PWDFDEVICE_INIT deviceInit,
                                 PACX_DEVICEINIT_CONFIG config) {
    constexpr const char* call = "AcxDeviceInitInitialize";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(deviceInit, "DeviceInit", call) ||
        !RequirePointer(config, "Config", call) ||
        !RequireSize(config->Size, sizeof(ACX_DEVICEINIT_CONFIG), "Config", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A device init may only be prepared by the module it was handed to.
    if (deviceInit->Module != module) {
        VerifierViolation(rules::WrongModule, call, "device init of another module");
        return STATUS_INVALID_PARAMETER;
    }
    // The scope, level and context are the class extension's own: a driver leaves them as
    // ACX_DEVICEINIT_CONFIG_INIT set them.
    if (config->SynchronizationScope != WdfSynchronizationScopeInvalid ||
        config->ExecutionLevel != WdfExecutionLevelInvalid || config->Context != nullptr) {
        VerifierViolation(cvsim::rules::InvalidParameter, call,
                          "Config's internal members changed (scope %d, level %d, context %p)",
                          static_cast<int>(config->SynchronizationScope),
                          static_cast<int>(config->ExecutionLevel), config->Context);
        return STATUS_INVALID_PARAMETER;
    }
    // Once WdfDeviceCreate has used the init, setting it up for ACX would have no effect, so the
    // call is refused rather than ignored.
    if (deviceInit->Consumed) {
        VerifierViolation(cvsim::rules::InvalidParameter, call,
                          "device init already used by WdfDeviceCreate");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    // Only one ACX setup per device init; a second call fails and leaves the first config in
    // place.
    if (deviceInit->AcxState != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto payload = std::make_unique<DeviceAcxPayload>();
    payload->State = std::make_shared<DeviceState>();
    // This flag is what AcxDeviceInitialize later checks to confirm the init was prepared before
    // the device was created.
    payload->State->DeviceInitInitialized = true;
    payload->State->DeviceInitConfig = *config;
    deviceInit->AcxState = std::move(payload);
    return STATUS_SUCCESS;
}

NTSTATUS AcxDeviceInitialize(PCV_DRIVER_GLOBALS module, WDFDEVICE device, PACX_DEVICE_CONFIG config) {
    constexpr const char* call = "AcxDeviceInitialize";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(config, "Config", call) ||
        !RequireSize(config->Size, sizeof(ACX_DEVICE_CONFIG), "Config", call) ||
        !RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Fetches the device's record, creating one if none is attached; the record's flags then
    // decide below whether the call may proceed.
    std::shared_ptr<DeviceState> state = DeviceStateOf(device, call);
    if (state == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    // Without AcxDeviceInitInitialize before WdfDeviceCreate the device was never set up for ACX.
    if (!state->DeviceInitInitialized || state->Initialized) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    state->Initialized = true;
    state->DeviceConfig = *config;
    return STATUS_SUCCESS;
}

// A circuit can join only the device it was created for, and only after AcxDeviceInitialize has
// run. It must not be deleted and must not already be added. On success it is put on the device's
// list and then reparented to the device.
NTSTATUS AcxDeviceAddCircuit(PCV_DRIVER_GLOBALS module, WDFDEVICE device, ACXCIRCUIT circuit) {
    constexpr const char* call = "AcxDeviceAddCircuit";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* payload = OwnPayload<CircuitPayload>(module, circuit, ObjectKind::Circuit, call);
    std::shared_ptr<DeviceState> deviceState = DeviceStateOf(device, call);
    if (payload == nullptr || deviceState == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    {
        std::lock_guard lock(StateMutex());
        CircuitState& state = *payload->State;
        // A circuit belonging to another device is a parameter error; a right circuit in the wrong
        // state yields STATUS_INVALID_DEVICE_STATE instead.
        if (state.Device != device) {
            return STATUS_INVALID_PARAMETER;
        }
        if (!deviceState->Initialized || state.Deleted || state.AddedTo != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        state.AddedTo = deviceState;
        deviceState->Circuits.push_back(payload->State);
    }
    // Reparenting happens after the lock is released, once both records already agree on the
    // membership.
    SetParent(circuit, device, call);
    return STATUS_SUCCESS;
}

NTSTATUS AcxDeviceRemoveCircuit(PCV_DRIVER_GLOBALS module, WDFDEVICE device, ACXCIRCUIT circuit) {
    constexpr const char* call = "AcxDeviceRemoveCircuit";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* payload = OwnPayload<CircuitPayload>(module, circuit, ObjectKind::Circuit, call);
    if (payload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // A failed removal changes nothing: the circuit stays added to the device.
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    {
        std::lock_guard lock(StateMutex());
        CircuitState& state = *payload->State;
        // The circuit must be added and must belong to this device; removing it twice fails the
        // second time, because AddedTo is already null.
        if (state.AddedTo == nullptr || state.Device != device) {
            return STATUS_INVALID_PARAMETER;
        }
        auto& circuits = state.AddedTo->Circuits;
        circuits.erase(std::remove(circuits.begin(), circuits.end(), payload->State), circuits.end());
        state.AddedTo = nullptr;
    }
    // Removal ends the circuit: its pins, lists, formats and streams go with it.
    DeleteObject(circuit, call);
    return STATUS_SUCCESS;
}

} // namespace cvsim::acx::routines
