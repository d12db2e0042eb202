// The two device locks as the stream callbacks take them. ControlMutex (PASSIVE_LEVEL) always comes
// before StateLock; StateLock is never held across a wait, a pool call or a trace emission.
#pragma once

#include "cv_streams.h"

// PASSIVE_LEVEL, StateLock not held.
FORCEINLINE VOID AcquireControlMutex(PCV_ADAPTIVE_DEVICE Device) {
    KeWaitForSingleObject(&Device->ControlMutex, Executive, KernelMode, FALSE, nullptr);
}

FORCEINLINE VOID ReleaseControlMutex(PCV_ADAPTIVE_DEVICE Device) {
    KeReleaseMutex(&Device->ControlMutex, FALSE);
}

// Up to DISPATCH_LEVEL; returns the IRQL to hand back to ReleaseStateLock.
FORCEINLINE KIRQL AcquireStateLock(PCV_ADAPTIVE_DEVICE Device) {
    return KeAcquireSpinLockRaiseToDpc(&Device->StateLock);
}

FORCEINLINE VOID ReleaseStateLock(PCV_ADAPTIVE_DEVICE Device, KIRQL OldIrql) {
    KeReleaseSpinLock(&Device->StateLock, OldIrql);
}

// PASSIVE_LEVEL, StateLock not held. Returns once no engine tick holds the stream.
FORCEINLINE VOID WaitForStreamIdle(PCV_ADAPTIVE_STREAM Stream) {
    KeWaitForSingleObject(&Stream->IdleEvent, Executive, KernelMode, FALSE, nullptr);
}

FORCEINLINE BOOLEAN IsCaptureSlot(ULONG Slot) {
    return Slot != RenderSlot;
}

// The state flags that decide whether a callback may act, read together under StateLock: the
// device's flags change under StateLock alone when its hardware is prepared.
typedef struct _StreamStateView {
    BOOLEAN Attached;
    BOOLEAN Prepared;
    BOOLEAN Running;
    BOOLEAN Stopping;
    BOOLEAN DeviceActive;
    BOOLEAN DeviceStopping;
} StreamStateView;

// StateLock not held.
FORCEINLINE StreamStateView ReadStreamState(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    StreamStateView view{};
    KIRQL irql = AcquireStateLock(device);
    view.Attached = Stream->Attached;
    view.Prepared = Stream->Prepared;
    view.Running = Stream->Running;
    view.Stopping = Stream->Stopping;
    view.DeviceActive = device->Active;
    view.DeviceStopping = device->Stopping;
    ReleaseStateLock(device, irql);
    return view;
}
