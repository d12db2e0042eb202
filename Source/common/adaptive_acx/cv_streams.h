// The real-time stream callbacks: creation with slot reservation, packets and positions, and the
// stream states with the common stop path.
#pragma once

#include "cv_adaptive_records.h"

// Packet buffers are whole pages so that their MDLs describe whole pages.
#define PacketPageBytes 4096u
// Engine timer due time of the first run: 1 ms, relative, in 100 ns units.
#define FirstTickDueTime (-10000LL)
// Hardware latency answered to the audio stack, in 100 ns units: a 48 kHz stream passes no rate
// converter; the others pass two 1 ms filters.
#define DirectPathLatency 10000u
#define ConvertedPathLatency 30000u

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
// ControlMutex held, StateLock not held; PASSIVE_LEVEL. Builds the table, buffers and MDLs aside and
// publishes them in one StateLock section; on failure nothing stays allocated.
NTSTATUS AllocatePackets(PCV_ADAPTIVE_STREAM Stream, ULONG PacketCount, ULONG PacketSize,
                         PACX_RTPACKET* Packets);
// ControlMutex held, StateLock not held; the stream is out of the engine. Clears Prepared and
// detaches the packets under StateLock, then frees them, so that a render packet set meanwhile
// is refused instead of reading freed memory.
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
