// Every trace event of the driver, as one list that the driver's emission path and the host-side
// decoder both expand, so that numbers, levels and value layouts cannot drift apart.
//
// CV_TRACE_CATALOGUE(E, V) expands E(Unit, Number, Level, Name, Values) once per event, where
//   Unit   is the suffix of a CvTraceUnit constant (Driver, Device, Stream, RenderCircuit,
//          CaptureCircuit),
//   Level  is Error (2) or Information (4),
//   Values is a run of V(Kind, Name) with no separators, in emission order; Kind is U32, U64, Ptr,
//          Status (a 32-bit NTSTATUS) or Guid.
// Plain C preprocessor only: the driver includes it under kernel rules.
#pragma once

// clang-format off
// Summary counters are listed one a line with their StreamStatistics number, as the summary
// events carry them in that order rather than the record's.

// The six values that open each slot summary event.
#define CV_TRACE_SUMMARY_HEAD(V)                                                                           \
    V(U64, SummaryNumber) V(U64, Generation) V(U32, Slot) V(U64, SerialNumber)                             \
    V(U64, PresentationFrames) V(U64, PresentationQpc)

// The render and capture circuits number their events alike.
#define CV_TRACE_CIRCUIT_EVENTS(E, V, Unit)                                                                \
    E(Unit, 10, Error, BridgePinCreateFailed, V(Status, Status))                                           \
    E(Unit, 11, Error, CircuitInitAllocateFailed, )                                                        \
    E(Unit, 12, Error, CircuitNameAssignFailed, V(Status, Status))                                         \
    E(Unit, 13, Error, CreateStreamCallbackFailed, V(Status, Status))                                      \
    E(Unit, 14, Error, CircuitCreateFailed, V(Status, Status))                                             \
    E(Unit, 15, Error, AddPinsFailed, V(Status, Status))                                                   \
    E(Unit, 16, Information, CircuitReady, )

// Driver events 10 to 15. An empty Values column, as in DriverEntryStarted, matches a CV_TRACE
// call with no values: the macro then builds an array holding only its CvU32(0) placeholder,
// passes the element after it and a count of 0. AudioExtensionInitializeFailed carries one Status,
// emitted as 4 bytes; the two version events carry Major and Minor as two 4-byte values, 8 bytes
// in all. These are the only events under flag 0x1.
#define CV_TRACE_DRIVER_EVENTS(E, V)                                                                       \
    E(Driver, 10, Information, DriverEntryStarted, )                                                       \
    E(Driver, 11, Error, DriverCreateFailed, V(Status, Status))                                            \
    E(Driver, 12, Error, AudioExtensionInitializeFailed, V(Status, Status))                                \
    E(Driver, 13, Error, AudioExtensionVersionUnavailable, V(U32, Major) V(U32, Minor))                    \
    E(Driver, 14, Information, AudioExtensionVersionAvailable, V(U32, Major) V(U32, Minor))                \
    E(Driver, 15, Information, DriverUnload, )

// Device events 10 to 12. RemoveCircuitFailed names the circuit by a U32 index ahead of its
// Status. DeviceSummary's ten values must stay in the order TraceDeviceSummary passes them, ten
// U64s or 80 bytes, the last being LongestCallbackQpc converted to 100 ns with the device's
// QpcFrequency; for example 30000 counts at a frequency of 10000000 reads as 30000. EngineTickLate
// is emitted from the engine timer callback only when MsDue is 2 or more, per its declaration.
#define CV_TRACE_DEVICE_EVENTS(E, V)                                                                       \
    E(Device, 10, Error, RemoveCircuitFailed, V(U32, CircuitIndex) V(Status, Status))                     \
    E(Device, 11, Information, DeviceSummary,                                                              \
        V(U64, Generation) V(U64, QpcFrequency) V(U64, TickOriginQpc) V(U64, ProcessedMs)                  \
        V(U64, TimerCallbacks) V(U64, SkippedMs) V(U64, MostMsDue) V(U64, CatchUpMs)                       \
        V(U64, LongestCallbackQpc) V(U64, LongestCallback100ns))                                           \
    /* An engine timer callback that came a whole ms or more late: the ms it began with, how many   */   \
    /* were due, how late it came after the boundary it was armed for, and how many it skipped.      */   \
    E(Device, 12, Information, EngineTickLate,                                                             \
        V(U64, Generation) V(U64, FirstMs) V(U64, MsDue) V(U64, LateQpc) V(U64, SkippedMs))

// Stream events 10 to 13 and 15 to 23; number 14 is not used. The four slot summary events 11, 12,
// 13 and 23 each open with the six head values and are emitted in that order by TraceSlotSummary
// under one SummaryNumber, so the four can be matched by it. Their sizes: SlotSummaryFlow has 6 +
// 3 + 9 = 18 values, SlotSummaryPackets 6 + 15 = 21, SlotSummaryRuns 6 + 11 = 17,
// SlotSummarySnapshots 6 + 12 = 18. The head alone is five U64s and one U32, 44 bytes. Ptr values
// travel as 8 bytes and StreamPublished's ModeGuid as 16.
#define CV_TRACE_STREAM_EVENTS(E, V)                                                                       \
    E(Stream, 10, Error, SummarySequenceExhausted,                                                         \
        V(U64, Generation) V(U32, Slot) V(U64, SerialNumber))                                              \
    E(Stream, 11, Information, SlotSummaryFlow,                                                            \
        CV_TRACE_SUMMARY_HEAD(V)                                                                           \
        V(U32, SampleRate) V(U32, Channels) V(U32, SampleType)                                             \
        V(U64, RenderFramesRead)          /*  1 */                                                         \
        V(U64, CaptureFramesWritten)      /*  2 */                                                         \
        V(U64, CableFramesMoved)          /*  3 */                                                         \
        V(U64, RenderFramesMissing)       /*  4 */                                                         \
        V(U64, CaptureUnderrunFrames)     /*  5 */                                                         \
        V(U64, CaptureDrainFrames)        /*  6 */                                                         \
        V(U64, FifoOverflowFrames)        /*  7 */                                                         \
        V(U64, RenderFramesUnheard)       /*  8 */                                                         \
        V(U64, FifoFramesDiscarded))      /*  9 */                                                         \
    E(Stream, 12, Information, SlotSummaryPackets,                                                         \
        CV_TRACE_SUMMARY_HEAD(V)                                                                           \
        V(U64, SkippedFrames)             /* 13 */                                                         \
        V(U64, SkippedPackets)            /* 14 */                                                         \
        V(U64, RenderPacketsLate)         /* 16 */                                                         \
        V(U64, RenderPacketsOverrun)      /* 17 */                                                         \
        V(U64, RenderPacketsRefused)      /* 18 */                                                         \
        V(U64, CompletedPackets)          /* 19 */                                                         \
        V(U64, NotifyFailures)            /* 20 */                                                         \
        V(U64, CaptureOverruns)           /* 21 */                                                         \
        V(U64, RenderFramesAtEos)         /* 22 */                                                         \
        V(U64, FlushFrames)               /* 23 */                                                         \
        V(U64, TailFramesConsumed)        /* 24 */                                                         \
        V(U64, ClippedSamples)            /* the stream's own converter */                                 \
        V(U64, NanSamples)                                                                                 \
        V(U64, DecodeInexactSamples)                                                                       \
        V(U64, EncodeInexactSamples))                                                                      \
    E(Stream, 13, Information, SlotSummaryRuns,                                                            \
        CV_TRACE_SUMMARY_HEAD(V)                                                                           \
        V(U64, RunCount)                  /* 26 */                                                         \
        V(U64, StopsWhileRunning)         /* 27 */                                                         \
        V(U64, PartialPacketFrames)       /* 10 */                                                         \
        V(U64, PartialPacketFramesPadded) /* 11 */                                                         \
        V(U64, ConverterResets)           /* 12 */                                                         \
        V(U64, LoopBufferFramesRead)      /* 30 */                                                         \
        V(U64, SilentFramesRead)          /* 31 */                                                         \
        V(U64, LostTailFrames)            /* 32 */                                                         \
        V(U64, ForcedDetachCount)         /* 33 */                                                         \
        V(U64, PresentationQueries)       /* 28 */                                                         \
        V(U64, CapturePacketQueries))     /* 29 */                                                         \
    E(Stream, 15, Information, PacketsAllocated,                                                           \
        V(U64, SerialNumber) V(U32, Slot) V(U32, PacketCount) V(U32, PacketSize)                           \
        V(U32, FramesPerPacket) V(U32, BlockAlign) V(U32, RtPacketOffset) V(U32, BufferSize))              \
    E(Stream, 16, Information, PacketTableAllocated,                                                       \
        V(U64, SerialNumber) V(U32, Slot) V(Ptr, PacketTable) V(U32, PacketCount)                          \
        V(Ptr, PacketBuffer0) V(Ptr, PacketBuffer1))                                                       \
    E(Stream, 17, Information, FreePacketsEntered,                                                         \
        V(U64, SerialNumber) V(U32, Slot) V(Ptr, PacketTable) V(Ptr, GivenTable)                           \
        V(U32, PacketCount) V(U32, GivenCount))                                                            \
    E(Stream, 18, Information, PacketsFreed,                                                               \
        V(U64, SerialNumber) V(U32, Slot) V(Ptr, PacketTable) V(U32, PacketCount)                          \
        V(Ptr, PacketBuffer0) V(U32, PacketBufferSize0) V(Ptr, PacketBuffer1) V(U32, PacketBufferSize1))   \
    E(Stream, 19, Error, FreePacketsMismatch,                                                              \
        V(U64, SerialNumber) V(Ptr, PacketTable) V(Ptr, GivenTable) V(U32, GivenCount)                     \
        V(U32, PacketCount))                                                                               \
    E(Stream, 20, Error, CleanupWithPacketsAllocated,                                                      \
        V(U64, SerialNumber) V(Ptr, PacketTable))                                                          \
    E(Stream, 21, Information, StreamDestroyed,                                                            \
        V(U64, SerialNumber) V(U32, Slot) V(Ptr, PacketTable) V(U32, PacketCount)                          \
        V(Ptr, PacketBuffer0) V(U32, PacketBufferSize0) V(Ptr, PacketBuffer1) V(U32, PacketBufferSize1)    \
        V(U32, HoldsDeviceReference))                                                                      \
    E(Stream, 22, Information, StreamPublished,                                                            \
        V(U64, SerialNumber) V(U32, Slot) V(U32, SampleRate) V(U32, Channels) V(U32, SampleType)           \
        V(U32, BlockAlign) V(Guid, ModeGuid))                                                              \
    E(Stream, 23, Information, SlotSummarySnapshots,                                                       \
        CV_TRACE_SUMMARY_HEAD(V)                                                                           \
        V(U64, SnapshotsTaken)            /* 34 */                                                         \
        V(U64, SnapshotBytes)             /* 35 */                                                         \
        V(U64, SnapshotsNonSilent)        /* 36 */                                                         \
        V(U64, SnapshotsSilent)           /* 37 */                                                         \
        V(U64, SnapshotChecks)            /* 38 */                                                         \
        V(U64, SnapshotChanged)           /* 39 */                                                         \
        V(U64, SnapshotCheckOldNonSilent) /* 40 */                                                         \
        V(U64, SnapshotCheckNowNonSilent) /* 41 */                                                         \
        V(U64, SnapshotMissing)           /* 42 */                                                         \
        V(U64, SnapshotStale)             /* 43 */                                                         \
        V(U64, CaptureNonSilentFrames)    /* 44 */                                                         \
        V(U64, CaptureSilentFrames))      /* 45 */

// The whole list in one expansion: Driver, Device, Stream, then the circuit block twice.
// RenderCircuit and CaptureCircuit therefore have the same seven events, 10 to 16, with the same
// names, levels and layouts, told apart only by unit; circuit creation's
// CV_TRACE(traits.TraceUnit, 14, CvStatus(status)) is CircuitCreateFailed with one Status in
// whichever unit its direction chose. Event numbers repeat across units, so an event is named by
// unit and number together.
#define CV_TRACE_CATALOGUE(E, V)                                                                           \
    CV_TRACE_DRIVER_EVENTS(E, V)                                                                           \
    CV_TRACE_DEVICE_EVENTS(E, V)                                                                           \
    CV_TRACE_STREAM_EVENTS(E, V)                                                                           \
    CV_TRACE_CIRCUIT_EVENTS(E, V, RenderCircuit)                                                           \
    CV_TRACE_CIRCUIT_EVENTS(E, V, CaptureCircuit)

// clang-format on

// Trace flag of each unit's events.
#define CvTraceFlagDriver 0x1u
// Device, Stream and both circuit units share flag 0x2, so a session enabling 0x2 receives all
// four units' events together and cannot take one of them alone; only Driver events, under 0x1,
// can be enabled apart.
#define CvTraceFlagDevice 0x2u
// Under the shared flag, the stream's packet allocation and free events arrive alongside the slot
// summaries and device summary whenever 0x2 is enabled at Information level.
#define CvTraceFlagStream 0x2u
// Render circuit events carry no flag of their own; a session sees circuit failures together with
// device and stream events.
#define CvTraceFlagRenderCircuit 0x2u
// The capture circuit's flag matches the render one, as both units come from one event block.
#define CvTraceFlagCaptureCircuit 0x2u

// Level values of the catalogue's Level column.
#define CvTraceLevelError 2u
// Information, at 4, is the less severe level; in the usual ETW reading a session at level 4
// receives both Error and Information events, and one at level 2 only events such as
// CircuitCreateFailed.
#define CvTraceLevelInformation 4u

// Event numbers start at 10 in every unit; no unit goes past this.
#define CvTraceFirstEventNumber 10u
// The highest number in use is 23, SlotSummarySnapshots; Driver stops at 15, Device at 12 and the
// circuits at 16. An event numbered above 23 needs this raised. The largest value count is 21, in
// SlotSummaryPackets, under the limit of 24 set below, which itself sits under the 32 that
// CvTraceEmitValues takes.
#define CvTraceLastEventNumber 23u
// The most values any event carries; CvTraceEmitValues accepts up to 32.
#define CvTraceMaxEventValues 24u
