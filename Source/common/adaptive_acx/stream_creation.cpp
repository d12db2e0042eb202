// Stream creation: the create-stream callback of both circuits. A slot is reserved under StateLock,
// the stream object is built without any lock, and the stream is published under StateLock only if
// nothing the reservation relied on has changed meanwhile. Creations never take ControlMutex, so
// they run in parallel with each other and with the state callbacks of other streams.
#include "cv_streams.h"
#include "stream_locking.h"

#include "diagnostics/cv_diagnostics.h"
#include "dsp/sample_codecs.h"
#include "dsp/stream_formats.h"

namespace {

typedef struct _SlotReservation {
    BOOLEAN Reserved;
    ULONG Slot;
    ULONG64 Ticket;
    ULONG64 Generation;
} SlotReservation;

BOOLEAN ModeAllowed(const GUID& Mode, BOOLEAN Capture) {
    if (IsEqualGUID(Mode, AUDIO_SIGNALPROCESSINGMODE_RAW) ||
        IsEqualGUID(Mode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) {
        return TRUE;
    }
    // Voice-processing clients record only; a render endpoint offers no communications mode.
    return Capture && IsEqualGUID(Mode, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS);
}

// StateLock held. Reserves the first free slot of the circuit. A device that is not active leaves
// Reservation empty with STATUS_SUCCESS, which the caller answers as busy: the cable is there but
// cannot take a stream now.
NTSTATUS ReserveSlot(PCV_ADAPTIVE_DEVICE Device, ACXCIRCUIT Circuit, const GUID& Mode,
                     SlotReservation* Reservation) {
    if (!Device->Active || Device->Stopping) {
        return STATUS_SUCCESS;
    }
    BOOLEAN capture;
    if (Circuit != nullptr && Circuit == Device->CaptureCircuit) {
        capture = TRUE;
    } else if (Circuit != nullptr && Circuit == Device->RenderCircuit) {
        capture = FALSE;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (!ModeAllowed(Mode, capture)) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG first = capture ? RenderSlot + 1 : RenderSlot;
    ULONG last = capture ? StreamSlotCount - 1 : RenderSlot;
    for (ULONG slot = first; slot <= last; ++slot) {
        if (Device->Slots[slot] == nullptr && !Device->SlotReserved[slot]) {
            Device->SlotReserved[slot] = 1;
            Device->TicketCounter += 1;
            Device->SlotTicket[slot] = Device->TicketCounter;
            Reservation->Reserved = TRUE;
            Reservation->Slot = slot;
            Reservation->Ticket = Device->TicketCounter;
            Reservation->Generation = Device->Generation;
            break;
        }
    }
    return STATUS_SUCCESS;
}

// StateLock held. True when the reservation still stands: the same activation of the device, the
// slot still reserved by this ticket and empty, and the circuit still the slot's circuit. A device
// release clears every reservation and a re-prepare moves Generation, so a creation that straddles
// either cannot publish into the new device state.
BOOLEAN ReservationStillValid(PCV_ADAPTIVE_DEVICE Device, ACXCIRCUIT Circuit, ULONG Slot, ULONG64 Generation,
                              ULONG64 Ticket) {
    if (!Device->Active || Device->Stopping || Device->Generation != Generation) {
        return FALSE;
    }
    if (Device->Slots[Slot] != nullptr || !Device->SlotReserved[Slot] || Device->SlotTicket[Slot] != Ticket) {
        return FALSE;
    }
    ACXCIRCUIT expected = Slot == RenderSlot ? Device->RenderCircuit : Device->CaptureCircuit;
    return Circuit == expected;
}

// PASSIVE_LEVEL, no lock held. Everything the engine and the callbacks read is written before the
// record becomes reachable through Slots; DeviceContext comes last because cleanup takes a null
// DeviceContext to mean that nothing was filled in.
VOID FillStreamRecord(PCV_ADAPTIVE_STREAM Context, WDFDEVICE Device, ACXSTREAM Stream,
                      const StreamFormat* Format, const GUID* ModeGuid, ULONG Slot) {
    Context->DeviceHandle = Device;
    Context->Stream = Stream;
    Context->Slot = Slot;
    Context->Format = *Format;
    Context->ModeGuid = *ModeGuid;
    Context->BlockAlign = BytesPerSample(Format->SampleType) * Format->Channels;
    Context->LastCapturePacket = NoPacketNumber;
    Context->LastCapturePacketRead = NoPacketNumber;
    KeInitializeEvent(&Context->IdleEvent, NotificationEvent, TRUE);
    WdfObjectReference(Device);
    Context->HoldsDeviceReference = 1;
    Context->DeviceContext = GetDeviceContext(Device);
}

} // namespace

// PASSIVE_LEVEL. Takes StateLock twice (reservation, end of reservation); never ControlMutex.
_Use_decl_annotations_ NTSTATUS CircuitCreateStream(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN Pin,
                                                    PACXSTREAM_INIT StreamInit, ACXDATAFORMAT DataFormat,
                                                    const GUID* SignalProcessingMode,
                                                    ACXOBJECTBAG VarArguments) {
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(VarArguments);
    PCV_ADAPTIVE_DEVICE device = GetDeviceContext(Device);

    StreamFormat format{};
    NTSTATUS status = MatchStreamFormat(DataFormat, &format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (SignalProcessingMode == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }

    SlotReservation reservation{};
    KIRQL irql = AcquireStateLock(device);
    status = ReserveSlot(device, Circuit, *SignalProcessingMode, &reservation);
    ReleaseStateLock(device, irql);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!reservation.Reserved) {
        return STATUS_DEVICE_BUSY;
    }

    status = InitializeRtStream(Device, Circuit, StreamInit, &format, SignalProcessingMode, reservation.Slot,
                                reservation.Generation, reservation.Ticket);

    // A published stream now holds the slot through Slots; a failed one leaves it free. A newer
    // reservation of the same slot (after a device release) carries another ticket and stays.
    irql = AcquireStateLock(device);
    if (device->SlotTicket[reservation.Slot] == reservation.Ticket) {
        device->SlotReserved[reservation.Slot] = 0;
    }
    ReleaseStateLock(device, irql);
    return status;
}

// PASSIVE_LEVEL, no lock held on entry. Takes StateLock once, for the publication.
NTSTATUS InitializeRtStream(WDFDEVICE Device, ACXCIRCUIT Circuit, PACXSTREAM_INIT StreamInit,
                            const StreamFormat* Format, const GUID* ModeGuid, ULONG Slot, ULONG64 Generation,
                            ULONG64 Ticket) {
    ACX_STREAM_CALLBACKS streamCallbacks;
    ACX_STREAM_CALLBACKS_INIT(&streamCallbacks);
    streamCallbacks.EvtAcxStreamPrepareHardware = EvtAcxStreamPrepareHardware;
    streamCallbacks.EvtAcxStreamReleaseHardware = EvtAcxStreamReleaseHardware;
    streamCallbacks.EvtAcxStreamRun = EvtAcxStreamRun;
    streamCallbacks.EvtAcxStreamPause = EvtAcxStreamPause;
    streamCallbacks.EvtAcxStreamAssignDrmContentId = EvtAcxStreamAssignDrmContentId;
    NTSTATUS status = AcxStreamInitAssignAcxStreamCallbacks(StreamInit, &streamCallbacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ACX_RT_STREAM_CALLBACKS rtCallbacks;
    ACX_RT_STREAM_CALLBACKS_INIT(&rtCallbacks);
    rtCallbacks.EvtAcxStreamGetHwLatency = EvtAcxStreamGetHwLatency;
    rtCallbacks.EvtAcxStreamAllocateRtPackets = EvtAcxStreamAllocateRtPackets;
    rtCallbacks.EvtAcxStreamFreeRtPackets = EvtAcxStreamFreeRtPackets;
    rtCallbacks.EvtAcxStreamGetCurrentPacket = EvtAcxStreamGetCurrentPacket;
    rtCallbacks.EvtAcxStreamGetPresentationPosition = EvtAcxStreamGetPresentationPosition;
    if (Slot == RenderSlot) {
        rtCallbacks.EvtAcxStreamSetRenderPacket = EvtAcxStreamSetRenderPacket;
    } else {
        rtCallbacks.EvtAcxStreamGetCapturePacket = EvtAcxStreamGetCapturePacket;
    }
    status = AcxStreamInitAssignAcxRtStreamCallbacks(StreamInit, &rtCallbacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The engine reports every completed packet, so the stream takes packet-complete notifications.
    AcxStreamInitSetAcxRtStreamSupportsNotifications(StreamInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CV_ADAPTIVE_STREAM);
    attributes.EvtCleanupCallback = StreamCleanup;
    attributes.EvtDestroyCallback = StreamDestroy;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeNone;

    ACXSTREAM stream = nullptr;
    status = AcxRtStreamCreate(Device, Circuit, &attributes, &StreamInit, &stream);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PCV_ADAPTIVE_STREAM context = GetStreamContext(stream);
    FillStreamRecord(context, Device, stream, Format, ModeGuid, Slot);

    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    KIRQL irql = AcquireStateLock(device);
    BOOLEAN published = ReservationStillValid(device, Circuit, Slot, Generation, Ticket);
    if (published) {
        device->StreamSerialCounter += 1;
        context->SerialNumber = device->StreamSerialCounter;
        context->Attached = 1;
        device->Slots[Slot] = context;
    }
    ReleaseStateLock(device, irql);

    if (!published) {
        // Cleanup finds the stream unattached and leaves the slot table alone; destroy drops the
        // device reference taken above.
        WdfObjectDelete(stream);
        return STATUS_INVALID_DEVICE_STATE;
    }

    CV_TRACE(CvTraceUnitStream, 22, CvU64(context->SerialNumber), CvU32(Slot), CvU32(Format->SampleRate),
             CvU32(Format->Channels), CvU32(Format->SampleType), CvU32(context->BlockAlign),
             CvGuid(context->ModeGuid));
    return STATUS_SUCCESS;
}
