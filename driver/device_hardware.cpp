// Prepare and release hardware: the circuits come and go with the device's hardware, and the
// device's Active flag and Generation tell stream creation whether it may publish.
#include "cv_driver.h"
#include "../circuits/cv_circuits.h"
#include "../Source/common/adaptive_acx/cv_adaptive_records.h"

namespace {

// StateLock held. A device that still has circuits, streams or reservations from an earlier
// prepare must be released first, or the new circuits would orphan the old ones.
bool DeviceIsBusy(const CV_ADAPTIVE_DEVICE* DeviceContext) {
    if (DeviceContext->Active || DeviceContext->RenderCircuit != nullptr ||
        DeviceContext->CaptureCircuit != nullptr) {
        return true;
    }
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        if (DeviceContext->Slots[slot] != nullptr || DeviceContext->SlotReserved[slot]) {
            return true;
        }
    }
    return false;
}

} // namespace

// PASSIVE_LEVEL; KMDF never runs it concurrently with release hardware for the same device.
// Takes StateLock for the busy test and the activation; ControlMutex only through DeviceShutdown
// on failure. A failure leaves the device idle with nothing of this attempt left behind.
NTSTATUS DevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                               WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PCV_ADAPTIVE_DEVICE deviceContext = GetDeviceContext(Device);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&deviceContext->StateLock);
    const bool busy = DeviceIsBusy(deviceContext);
    KeReleaseSpinLock(&deviceContext->StateLock, irql);
    if (busy) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    NTSTATUS status = CreateRenderCircuit(Device, &deviceContext->RenderCircuit);
    if (NT_SUCCESS(status)) {
        status = CreateCaptureCircuit(Device, &deviceContext->CaptureCircuit);
    }
    if (NT_SUCCESS(status)) {
        irql = KeAcquireSpinLockRaiseToDpc(&deviceContext->StateLock);
        deviceContext->Generation += 1;
        deviceContext->Active = 1;
        deviceContext->Stopping = 0;
        KeReleaseSpinLock(&deviceContext->StateLock, irql);

        status = AcxDeviceAddCircuit(Device, deviceContext->RenderCircuit);
        if (NT_SUCCESS(status)) {
            deviceContext->RenderCircuitAdded = 1;
            status = AcxDeviceAddCircuit(Device, deviceContext->CaptureCircuit);
        }
        if (NT_SUCCESS(status)) {
            deviceContext->CaptureCircuitAdded = 1;
            return STATUS_SUCCESS;
        }
    }

    // The removal runs after DeviceShutdown has let go of ControlMutex: deleting a circuit deletes
    // its streams, whose cleanup takes that mutex.
    DeviceShutdown(Device);
    (void)RemoveCircuits(Device);
    return status;
}

// PASSIVE_LEVEL. Same locking as DevicePrepareHardware's failure path.
NTSTATUS DeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    DeviceShutdown(Device);
    return RemoveCircuits(Device);
}
