// The device and stream context records. All state of the cable lives here; the framework
// allocates both zero-filled with their objects, so initialisation sets only non-zero members.
// Field order and widths are part of the design and are checked below.
#pragma once

// The platform's headers, in the order its kit wants them.
#include <ntddk.h>
#include <wdf.h>
#include <acx.h>
#include "../../../dsp/dsp_types.h"

// Slot 0 is the render stream; the engine loops over slots 1 to 4 as capture streams, so only one
// render stream can take part in a tick.
#define StreamSlotCount 5u
#define RenderSlot 0u
#define CaptureFifoFrames 8192u
// 8192 is a power of two, so masking with 8191 wraps an index the way a modulo would: (8191 + 1) &
// mask is 0.
#define CaptureFifoIndexMask 0x1fffu
#define CaptureFifoBytes (CaptureFifoFrames * sizeof(CableFrame))
#define RenderStageFrames 240u
#define EngineTickMs 1u
// A timer callback runs at most this many EngineTicks and skips the older overdue ms; with 7 ms
// due, 3 are skipped and 4 are run.
#define CatchUpLimitMs 4u
#define RenderSnapshotBytes 64u
#define NoPacketNumber 0xFFFFFFFFu
// Must equal the number of counters in StreamStatistics, or the static_assert below fails.
#define StreamStatisticsCount 45u

typedef struct _RenderSnapshot {
    ULONG64 StreamSerial;
    ULONG PacketNumber;
    ULONG ByteCount;
    UCHAR Valid;
    UCHAR Data[RenderSnapshotBytes];
} RenderSnapshot;

// The counters are numbered 1 to 45 in declaration order and read as a flat array, so a new
// counter goes at the end with StreamStatisticsCount raised, and reordering renumbers them.
typedef struct _StreamStatistics {
    ULONG64 RenderFramesRead;          // 1
    ULONG64 CaptureFramesWritten;      // 2
    ULONG64 CableFramesMoved;          // 3
    ULONG64 RenderFramesMissing;       // 4
    ULONG64 CaptureUnderrunFrames;     // 5
    ULONG64 CaptureDrainFrames;        // 6
    ULONG64 FifoOverflowFrames;        // 7
    ULONG64 RenderFramesUnheard;       // 8
    ULONG64 FifoFramesDiscarded;       // 9
    ULONG64 PartialPacketFrames;       // 10
    ULONG64 PartialPacketFramesPadded; // 11
    ULONG64 ConverterResets;           // 12
    ULONG64 SkippedFrames;             // 13
    ULONG64 SkippedPackets;            // 14
    ULONG64 RenderPacketsAccepted;     // 15
    ULONG64 RenderPacketsLate;         // 16
    ULONG64 RenderPacketsOverrun;      // 17
    ULONG64 RenderPacketsRefused;      // 18
    ULONG64 CompletedPackets;          // 19
    ULONG64 NotifyFailures;            // 20
    ULONG64 CaptureOverruns;           // 21
    ULONG64 RenderFramesAtEos;         // 22
    ULONG64 FlushFrames;               // 23
    ULONG64 TailFramesConsumed;        // 24
    ULONG64 PositionQueries;           // 25
    ULONG64 RunCount;                  // 26
    ULONG64 StopsWhileRunning;         // 27
    ULONG64 PresentationQueries;       // 28
    ULONG64 CapturePacketQueries;      // 29
    ULONG64 LoopBufferFramesRead;      // 30
    ULONG64 SilentFramesRead;          // 31
    ULONG64 LostTailFrames;            // 32
    ULONG64 ForcedDetachCount;         // 33
    ULONG64 SnapshotsTaken;            // 34
    ULONG64 SnapshotBytes;             // 35
    ULONG64 SnapshotsNonSilent;        // 36
    ULONG64 SnapshotsSilent;           // 37
    ULONG64 SnapshotChecks;            // 38
    ULONG64 SnapshotChanged;           // 39
    ULONG64 SnapshotCheckOldNonSilent; // 40
    ULONG64 SnapshotCheckNowNonSilent; // 41
    ULONG64 SnapshotMissing;           // 42
    ULONG64 SnapshotStale;             // 43
    ULONG64 CaptureNonSilentFrames;    // 44
    ULONG64 CaptureSilentFrames;       // 45
} StreamStatistics;
static_assert(sizeof(StreamStatistics) == StreamStatisticsCount * sizeof(ULONG64), "45 counters");

// Counter n (1 to 45) of a statistics record, as the summary events number them.
FORCEINLINE ULONG64 StatisticsCounter(const StreamStatistics* Statistics, ULONG Number) {
    // Number is 1-based: counter 1, RenderFramesRead, is element 0. It holds only for 1 to 45.
    return ((const ULONG64*)Statistics)[Number - 1];
}

typedef struct _SlotSummary {
    UCHAR Valid;
    ULONG Slot;
    ULONG64 SerialNumber;
    ULONG64 PresentationFrames;
    ULONG64 PresentationQpc;
    StreamFormat Format;
    StreamStatistics Statistics;
    ConversionCounters ConverterCounters;
} SlotSummary;

typedef struct _CV_ADAPTIVE_STREAM CV_ADAPTIVE_STREAM, *PCV_ADAPTIVE_STREAM;

typedef struct _CV_ADAPTIVE_DEVICE {
    ACXCIRCUIT RenderCircuit;
    ACXCIRCUIT CaptureCircuit;
    UCHAR RenderCircuitAdded;
    UCHAR CaptureCircuitAdded;
    // Taken at DISPATCH_LEVEL in short sections that never nest; it guards Slots, TimerRunning,
    // Stopping, ProcessedMs and each stream's published position.
    KSPIN_LOCK StateLock;
    KMUTEX ControlMutex;
    WDFTIMER EngineTimer;
    UCHAR Active;
    UCHAR Stopping;
    // The stop path clears this under StateLock before stopping the timer, and the callback checks
    // it under the same lock before re-arming.
    UCHAR TimerRunning;
    UCHAR Initialized;
    PCV_ADAPTIVE_STREAM Slots[StreamSlotCount];
    UCHAR SlotReserved[StreamSlotCount];
    ULONG64 SlotTicket[StreamSlotCount];
    ULONG64 TicketCounter;
    ULONG64 Generation;
    ULONG64 QpcFrequency;
    ULONG64 TickOriginQpc;
    // The first engine ms not yet processed. It is written under StateLock at the end of each
    // callback, and the next one-shot due time is derived from it.
    ULONG64 ProcessedMs;
    ULONG64 StreamSerialCounter;
    // Each tick compares this with a capture stream's RenderRunSeen; when they differ, that
    // stream's FIFO is reset and its converter re-initialised.
    ULONG64 RenderRunCounter;
    ULONG64 TimerCallbacks;
    ULONG64 SkippedMs;
    ULONG64 LongestCallbackQpc;
    ULONG64 MostMsDue;
    // Adds the ms run beyond the first in a late callback, at most 3 each time: with 6 ms due it
    // adds 3.
    ULONG64 CatchUpMs;
    ULONG64 SummarySequence;
    SlotSummary SlotSummaries[StreamSlotCount];
    // Filled by render intake in each ms with at most 240 frames, then pushed into the FIFO of
    // every capture stream taking part in the same tick.
    CableFrame RenderStage[RenderStageFrames];
} CV_ADAPTIVE_DEVICE, *PCV_ADAPTIVE_DEVICE;

struct _CV_ADAPTIVE_STREAM {
    PCV_ADAPTIVE_DEVICE DeviceContext;
    WDFDEVICE DeviceHandle;
    ACXSTREAM Stream;
    ULONG Slot;
    UCHAR Attached;
    UCHAR Prepared;
    UCHAR Running;
    UCHAR Stopping;
    UCHAR HoldsDeviceReference;
    // Raised by each timer callback that holds the stream. The step from 0 to 1 clears IdleEvent
    // and the step from 1 to 0 sets it, so the stop path can wait for the engine to let go.
    volatile LONG InFlightCount;
    KEVENT IdleEvent;
    StreamFormat Format;
    GUID ModeGuid;
    ULONG BlockAlign;
    ULONG PacketCount;
    ULONG PacketSize;
    ULONG FramesPerPacket;
    PACX_RTPACKET PacketTable;
    PUCHAR PacketBuffers[2];
    ULONG PacketBufferSizes[2];
    ULONG64 FramesProcessed;
    ULONG64 LastUpdateQpc;
    // The copy the position queries read. The tick sets it from FramesProcessed and LastUpdateQpc
    // once per ms, under StateLock, for all streams together.
    ULONG64 PresentationFrames;
    ULONG64 PresentationQpc;
    // Taken modulo PacketCount, it selects the packet that capture delivery writes into.
    ULONG PacketsCompleted;
    // Frames already written into the current packet; a run copies at most FramesPerPacket minus
    // this.
    ULONG FramesInPacket;
    ULONG CurrentPacket;
    ULONG LastCapturePacket;
    ULONG64 CurrentPacketQpc;
    ULONG64 LastCapturePacketQpc;
    ULONG LastCapturePacketRead;
    UCHAR CapturePacketAvailable;
    UCHAR CapturePacketRead;
    UCHAR PartialPacketCounted;
    UCHAR PacketInProgress;
    UCHAR CurrentPacketStarted;
    UCHAR RenderPacketSet[2];
    ULONG RenderPacketNumber[2];
    RenderSnapshot RenderSnapshots[2];
    UCHAR EosPending;
    UCHAR RenderFlushed;
    UCHAR PacketDataValid;
    // While set, re-initialising the render converter or discarding the backlog books
    // RenderFlushCableFrames as lost tail frames.
    UCHAR RenderConverterPrimed;
    ULONG RenderSilenceAfterSound; // silent input frames since the converter last took sound
    ULONG EosPacket;
    ULONG EosLength;
    ULONG64 SerialNumber;
    ULONG64 RenderRunSeen;
    // The first engine ms in which the stream takes part. Catch-up skips only from the later of
    // this and the first due ms.
    ULONG64 StartMs;
    struct _RenderConverter RenderConverter;
    struct _CaptureConverter CaptureConverter;
    // FifoFill, from 0 to 8192, tells a full ring from an empty one, since the read and write
    // indices are equal in both cases.
    CableFrame* CaptureFifoBuffer;
    ULONG FifoReadIndex;
    ULONG FifoWriteIndex;
    ULONG FifoFill;
    // Set when the render stream ends and cleared by a reset. While it is set, empty pops count as
    // drain frames rather than underruns.
    UCHAR FifoDrain;
    // Zero frames still owed as converter tail: 192 when the stream's rate is not CableSampleRate,
    // otherwise 0.
    ULONG FifoTail;
    StreamStatistics Statistics;
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CV_ADAPTIVE_DEVICE, GetDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CV_ADAPTIVE_STREAM, GetStreamContext)

// Field order is part of the record's contract: each field must follow the one before it.
#define CV_FIELD_FOLLOWS(Type, Earlier, Later)                                                               \
    static_assert(offsetof(Type, Earlier) < offsetof(Type, Later), #Later)
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, RenderCircuit, CaptureCircuit);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, CaptureCircuitAdded, StateLock);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, StateLock, ControlMutex);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, ControlMutex, EngineTimer);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, EngineTimer, Active);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, Initialized, Slots);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, Slots, SlotReserved);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, SlotReserved, SlotTicket);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, CatchUpMs, SummarySequence);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, SummarySequence, SlotSummaries);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_DEVICE, SlotSummaries, RenderStage);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, DeviceContext, DeviceHandle);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, HoldsDeviceReference, InFlightCount);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, InFlightCount, IdleEvent);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, IdleEvent, Format);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, PacketBufferSizes, FramesProcessed);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, RenderSnapshots, EosPending);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, EosLength, SerialNumber);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, StartMs, RenderConverter);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, RenderConverter, CaptureConverter);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, CaptureConverter, CaptureFifoBuffer);
CV_FIELD_FOLLOWS(CV_ADAPTIVE_STREAM, FifoTail, Statistics);
// The render intake and the tick both rely on RenderStage holding exactly RenderStageFrames
// frames.
static_assert(sizeof(((CV_ADAPTIVE_DEVICE*)nullptr)->RenderStage) == RenderStageFrames * sizeof(CableFrame),
              "RenderStage holds 240 CableFrames");
// InFlightCount must be a 32-bit LONG for InterlockedIncrement and InterlockedDecrement.
static_assert(sizeof(((CV_ADAPTIVE_STREAM*)nullptr)->InFlightCount) == 4, "InFlightCount is signed 32-bit");
