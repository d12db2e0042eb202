// Taking the device down: the engine is stopped before any stream is touched, every stream is
// detached in slot order with its summary, and the circuits are removed afterwards.
#include "cv_driver.h"
#include "../Source/common/adaptive_acx/cv_engine.h"
#include "../diagnostics/cv_diagnostics.h"

namespace {

// StateLock held; the engine timer is stopped, so no tick holds the stream. Returns the stream
// that left the slot, or null when the slot was empty.
PCV_ADAPTIVE_STREAM DetachSlotLocked(PCV_ADAPTIVE_DEVICE DeviceContext, ULONG Slot) {
    DeviceContext->SlotReserved[Slot] = 0;
    PCV_ADAPTIVE_STREAM stream = DeviceContext->Slots[Slot];
    if (stream == nullptr) {
        return nullptr;
    }
    stream->Statistics.ForcedDetachCount += 1;
    DiscardStreamBacklog(stream);
    ClearRenderSnapshots(stream);
    RecordSlotSummary(stream);
    stream->Attached = 0;
    stream->Prepared = 0;
    DeviceContext->Slots[Slot] = nullptr;
    return stream;
}

} // namespace

// PASSIVE_LEVEL; takes ControlMutex, then StateLock in short sections. Never holds StateLock
// across the timer stop, pool calls or trace emission. A device whose locks were never set up
// (device add refused it) has nothing to shut down.
VOID DeviceShutdown(WDFDEVICE Device) {
    PCV_ADAPTIVE_DEVICE deviceContext = GetDeviceContext(Device);
    if (!deviceContext->Initialized) {
        return;
    }
    (void)KeWaitForSingleObject(&deviceContext->ControlMutex, Executive, KernelMode, FALSE, nullptr);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&deviceContext->StateLock);
    deviceContext->Active = 0;
    deviceContext->Stopping = 1;
    deviceContext->TimerRunning = 0;
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        PCV_ADAPTIVE_STREAM stream = deviceContext->Slots[slot];
        if (stream != nullptr) {
            stream->Running = 0;
            stream->Stopping = 1;
        }
    }
    KeReleaseSpinLock(&deviceContext->StateLock, irql);

    if (deviceContext->EngineTimer != nullptr) {
        (void)WdfTimerStop(deviceContext->EngineTimer, TRUE);
    }

    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        irql = KeAcquireSpinLockRaiseToDpc(&deviceContext->StateLock);
        PCV_ADAPTIVE_STREAM detached = DetachSlotLocked(deviceContext, slot);
        KeReleaseSpinLock(&deviceContext->StateLock, irql);
        if (detached == nullptr) {
            continue;
        }
        // The stream object outlives this: its cleanup needs ControlMutex, which is held here.
        if (detached->CaptureFifoBuffer != nullptr) {
            ExFreePoolWithTag(detached->CaptureFifoBuffer, CvBufferPoolTag);
            detached->CaptureFifoBuffer = nullptr;
        }
        TraceSlotSummary(deviceContext, &deviceContext->SlotSummaries[slot]);
    }

    TraceDeviceSummary(deviceContext);
    (void)KeReleaseMutex(&deviceContext->ControlMutex, FALSE);
}

// PASSIVE_LEVEL, without ControlMutex (removing a circuit deletes its streams, whose cleanup
// takes it). A circuit that cannot be removed stays recorded so that a later release can retry,
// and the device stays busy for prepare until then.
NTSTATUS RemoveCircuits(WDFDEVICE Device) {
    PCV_ADAPTIVE_DEVICE deviceContext = GetDeviceContext(Device);
    struct CircuitEntry {
        ACXCIRCUIT* Handle;
        UCHAR* Added;
    };
    const CircuitEntry circuits[2] = {
        {&deviceContext->CaptureCircuit, &deviceContext->CaptureCircuitAdded},
        {&deviceContext->RenderCircuit, &deviceContext->RenderCircuitAdded},
    };

    NTSTATUS firstFailure = STATUS_SUCCESS;
    for (ULONG index = 0; index < 2; ++index) {
        const CircuitEntry& entry = circuits[index];
        if (*entry.Handle == nullptr) {
            continue;
        }
        if (*entry.Added) {
            NTSTATUS status = AcxDeviceRemoveCircuit(Device, *entry.Handle);
            if (!NT_SUCCESS(status)) {
                CV_TRACE(CvTraceUnitDevice, 10, CvU32(index), CvStatus(status));
                if (NT_SUCCESS(firstFailure)) {
                    firstFailure = status;
                }
                continue;
            }
        } else {
            WdfObjectDelete(*entry.Handle);
        }
        *entry.Handle = nullptr;
        *entry.Added = 0;
    }
    return firstFailure;
}
