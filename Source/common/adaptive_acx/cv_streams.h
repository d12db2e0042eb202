// The real-time stream callbacks: creation with slot reservation, packets and positions, and the
// stream states with the common stop path.
#pragma once

#include "cv_adaptive_records.h"

// ---- Creation (PASSIVE_LEVEL; takes StateLock only) ----
EVT_ACX_CIRCUIT_CREATE_STREAM CircuitCreateStream;
NTSTATUS InitializeRtStream(WDFDEVICE Device, ACXCIRCUIT Circuit, PACXSTREAM_INIT StreamInit,
                            const StreamFormat* Format, const GUID* ModeGuid, ULONG Slot, ULONG64 Generation,
                            ULONG64 Ticket);

// ---- Packets and positions ----
EVT_ACX_STREAM_ALLOCATE_RTPACKETS EvtAcxStreamAllocateRtPackets;
EVT_ACX_STREAM_FREE_RTPACKETS EvtAcxStreamFreeRtPackets;
EVT_ACX_STREAM_GET_HW_LATENCY EvtAcxStreamGetHwLatency;
EVT_ACX_STREAM_GET_CURRENT_PACKET EvtAcxStreamGetCurrentPacket;
EVT_ACX_STREAM_GET_PRESENTATION_POSITION EvtAcxStreamGetPresentationPosition;
EVT_ACX_STREAM_GET_CAPTURE_PACKET EvtAcxStreamGetCapturePacket;
EVT_ACX_STREAM_SET_RENDER_PACKET EvtAcxStreamSetRenderPacket;
EVT_ACX_STREAM_ASSIGN_DRM_CONTENT_ID EvtAcxStreamAssignDrmContentId;
// ControlMutex held.
NTSTATUS AllocatePackets(PCV_ADAPTIVE_STREAM Stream, ULONG PacketCount, ULONG PacketSize, PACX_RTPACKET* Packets);
// ControlMutex held; the stream is out of the engine.
VOID FreePackets(PCV_ADAPTIVE_STREAM Stream);

// ---- States ----
EVT_ACX_STREAM_PREPARE_HARDWARE EvtAcxStreamPrepareHardware;
EVT_ACX_STREAM_RELEASE_HARDWARE EvtAcxStreamReleaseHardware;
EVT_ACX_STREAM_RUN EvtAcxStreamRun;
EVT_ACX_STREAM_PAUSE EvtAcxStreamPause;
// ControlMutex held by the caller; PASSIVE_LEVEL.
VOID StopStream(PCV_ADAPTIVE_STREAM Stream);
EVT_WDF_OBJECT_CONTEXT_CLEANUP StreamCleanup;
// Any IRQL up to DISPATCH_LEVEL: the last reference may be dropped inside the engine tick.
EVT_WDF_OBJECT_CONTEXT_DESTROY StreamDestroy;
