// The position and packet-exchange callbacks: hardware latency, current packet, presentation
// position, last completed capture packet, render packet delivery with end of stream, and the DRM
// content id. None of them waits: the queries and the render packet delivery work inside one
// StateLock section each, the section under which the engine begins and completes packets, so every
// answer is a consistent snapshot.
#include "cv_engine.h"
#include "cv_streams.h"
#include "stream_locking.h"

namespace {

// StateLock held. The first rule that refuses a render packet, or STATUS_SUCCESS. Packet numbers
// wrap, so distances are taken as signed 32-bit differences.
NTSTATUS JudgeRenderPacket(PCV_ADAPTIVE_STREAM Stream, ULONG Packet, ULONG Flags, ULONG EosPacketLength) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    if (!Stream->Attached || Stream->Stopping || device->Stopping || Stream->PacketTable == nullptr ||
        !Stream->Prepared || Stream->EosPending) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Flags != 0 && Flags != KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Flags == KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM &&
        (EosPacketLength > Stream->PacketSize || EosPacketLength % Stream->BlockAlign != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG distance = (LONG)(Packet - Stream->CurrentPacket);
    if (distance < 0 || (distance == 0 && Stream->CurrentPacketStarted)) {
        return STATUS_DATA_LATE_ERROR;
    }
    if ((ULONG)distance >= Stream->PacketCount) {
        return STATUS_DATA_OVERRUN;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Any IRQL up to DISPATCH_LEVEL; no lock. Reads only the sample rate, fixed at creation.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamGetHwLatency(ACXSTREAM Stream, ULONG* FifoSize, ULONG* Delay) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    *FifoSize = 0;
    *Delay = context->Format.SampleRate == CableSampleRate ? DirectPathLatency : ConvertedPathLatency;
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL; takes StateLock.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamGetCurrentPacket(ACXSTREAM Stream, PULONG CurrentPacket) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    KIRQL irql = AcquireStateLock(device);
    *CurrentPacket = context->CurrentPacket;
    context->Statistics.PositionQueries += 1;
    ReleaseStateLock(device, irql);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL; takes StateLock.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamGetPresentationPosition(ACXSTREAM Stream,
                                                                    PULONGLONG PositionInBlocks,
                                                                    PULONGLONG QPCPosition) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    KIRQL irql = AcquireStateLock(device);
    *PositionInBlocks = context->PresentationFrames;
    *QPCPosition = context->PresentationQpc;
    context->Statistics.PositionQueries += 1;
    context->Statistics.PresentationQueries += 1;
    ReleaseStateLock(device, irql);
    return STATUS_SUCCESS;
}

// Up to DISPATCH_LEVEL; takes StateLock. Hands out the last completed packet and remembers it, so
// that the engine can count packets completed without having been fetched.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamGetCapturePacket(ACXSTREAM Stream, PULONG LastCapturePacket,
                                                             PULONGLONG QPCPacketStart, PBOOLEAN MoreData) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    NTSTATUS status;
    KIRQL irql = AcquireStateLock(device);
    *LastCapturePacket = context->LastCapturePacket;
    *QPCPacketStart = context->LastCapturePacketQpc;
    *MoreData = FALSE;
    context->Statistics.PositionQueries += 1;
    context->Statistics.CapturePacketQueries += 1;
    if (context->Running && context->CapturePacketAvailable) {
        context->LastCapturePacketRead = context->LastCapturePacket;
        context->CapturePacketRead = 1;
        status = STATUS_SUCCESS;
    } else {
        *LastCapturePacket = NoPacketNumber;
        *QPCPacketStart = 0;
        status = STATUS_DEVICE_NOT_READY;
    }
    ReleaseStateLock(device, irql);
    return status;
}

// Up to DISPATCH_LEVEL; takes StateLock. The packet may be delivered to a prepared stream that is
// not running; the engine plays packet n only when its index shows n was delivered.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamSetRenderPacket(ACXSTREAM Stream, ULONG Packet, ULONG Flags,
                                                            ULONG EosPacketLength) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    KIRQL irql = AcquireStateLock(device);
    NTSTATUS status = JudgeRenderPacket(context, Packet, Flags, EosPacketLength);
    switch (status) {
        case STATUS_SUCCESS: {
            ULONG index = Packet % context->PacketCount;
            context->RenderPacketNumber[index] = Packet;
            context->RenderPacketSet[index] = 1;
            if (context->PacketCount == 2) {
                TakeRenderSnapshot(context, Packet);
            }
            if (Flags == KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) {
                context->EosPending = 1;
                context->EosPacket = Packet;
                context->EosLength = EosPacketLength;
            }
            context->Statistics.RenderPacketsAccepted += 1;
            break;
        }
        case STATUS_DATA_LATE_ERROR:
            context->Statistics.RenderPacketsLate += 1;
            break;
        case STATUS_DATA_OVERRUN:
            context->Statistics.RenderPacketsOverrun += 1;
            break;
        default:
            context->Statistics.RenderPacketsRefused += 1;
            break;
    }
    ReleaseStateLock(device, irql);
    return status;
}

// Any IRQL; no lock. The cable copies audio to every capture client, so it cannot honour copy
// protection or a disabled digital output; the content id itself is not kept.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamAssignDrmContentId(ACXSTREAM Stream, ULONG DrmContentId,
                                                               PACXDRMRIGHTS DrmRights) {
    UNREFERENCED_PARAMETER(Stream);
    UNREFERENCED_PARAMETER(DrmContentId);
    if (DrmRights != nullptr && (DrmRights->CopyProtect != 0 || DrmRights->DigitalOutputDisable != 0)) {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}
