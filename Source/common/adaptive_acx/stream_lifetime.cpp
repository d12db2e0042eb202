// The end of a stream object: cleanup takes the stream out of the engine and out of its slot;
// destroy drops the device reference that creation took.
#include "cv_streams.h"
#include "stream_locking.h"

#include "builds/build_identity.h"
#include "diagnostics/cv_diagnostics.h"

// PASSIVE_LEVEL; takes ControlMutex, then StateLock inside it. The packets are the audio stack's to
// free; a stream deleted with packets still allocated is reported, not repaired.
_Use_decl_annotations_ VOID StreamCleanup(WDFOBJECT Object) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Object);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    if (device == nullptr) {
        return;
    }
    AcquireControlMutex(device);
    StopStream(context);

    KIRQL irql = AcquireStateLock(device);
    context->Stopping = 1;
    if (context->Attached && device->Slots[context->Slot] == context) {
        device->Slots[context->Slot] = nullptr;
    }
    context->Attached = 0;
    RecordSlotSummary(context);
    ReleaseStateLock(device, irql);

    if (context->PacketTable != nullptr) {
        CV_TRACE(CvTraceUnitStream, 20, CvU64(context->SerialNumber), CvPtr(context->PacketTable));
    }
    if (context->CaptureFifoBuffer != nullptr) {
        ExFreePoolWithTag(context->CaptureFifoBuffer, CvBufferPoolTag);
        context->CaptureFifoBuffer = nullptr;
    }
    ReleaseControlMutex(device);
}

// Up to DISPATCH_LEVEL: when an engine tick holds the last reference, the stream is destroyed in the
// timer callback. So no lock and no wait here; the trace emission never waits.
_Use_decl_annotations_ VOID StreamDestroy(WDFOBJECT Object) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Object);
    CV_TRACE(CvTraceUnitStream, 21, CvU64(context->SerialNumber), CvU32(context->Slot),
             CvPtr(context->PacketTable), CvU32(context->PacketCount), CvPtr(context->PacketBuffers[0]),
             CvU32(context->PacketBufferSizes[0]), CvPtr(context->PacketBuffers[1]),
             CvU32(context->PacketBufferSizes[1]), CvU32(context->HoldsDeviceReference));
    if (context->HoldsDeviceReference) {
        context->HoldsDeviceReference = 0;
        WdfObjectDereference(context->DeviceHandle);
    }
}
