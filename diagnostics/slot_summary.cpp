// Per-slot summaries: the last stream of each StreamSlot is kept in the device record and, when it
// stops or is detached, emitted as four events that share one summary number.
#include "cv_diagnostics.h"

namespace {

constexpr ULONG64 SummarySequenceExhausted = ~0ull;

} // namespace

// StateLock held; the stream is out of the engine, so none of the counters copied here moves.
VOID RecordSlotSummary(PCV_ADAPTIVE_STREAM Stream) {
    NT_ASSERT(Stream != nullptr);
    if (Stream->SerialNumber == 0) {
        return;
    }
    NT_ASSERT(Stream->DeviceContext != nullptr);
    NT_ASSERT(Stream->Slot < StreamSlotCount);
    if (Stream->DeviceContext == nullptr || Stream->Slot >= StreamSlotCount) {
        return;
    }
    SlotSummary* summary = &Stream->DeviceContext->SlotSummaries[Stream->Slot];
    // A summary is never replaced by an older stream; the same stream may record again.
    if (summary->Valid && summary->SerialNumber > Stream->SerialNumber) {
        return;
    }
    summary->Valid = 1;
    summary->Slot = Stream->Slot;
    summary->SerialNumber = Stream->SerialNumber;
    summary->PresentationFrames = Stream->PresentationFrames;
    summary->PresentationQpc = Stream->PresentationQpc;
    summary->Format = Stream->Format;
    summary->Statistics = Stream->Statistics;
    summary->ConverterCounters =
        Stream->Slot == RenderSlot ? Stream->RenderConverter.Counters : Stream->CaptureConverter.Counters;
}

// ControlMutex held (it serialises SummarySequence), StateLock not held; PASSIVE_LEVEL. Summary is
// a copy or the device's own record; nothing else writes it meanwhile.
VOID TraceSlotSummary(PCV_ADAPTIVE_DEVICE Device, const SlotSummary* Summary) {
    NT_ASSERT(Device != nullptr && Summary != nullptr);
    // An empty record describes no stream; emitting it would report a stream that never was.
    if (!Summary->Valid) {
        return;
    }
    if (Device->SummarySequence == SummarySequenceExhausted) {
        CV_TRACE(CvTraceUnitStream, 10, CvU64(Device->Generation), CvU32(Summary->Slot),
                 CvU64(Summary->SerialNumber));
        return;
    }
    // Taken whether or not tracing is on, so the numbers show how many summaries a reader missed.
    const ULONG64 number = ++Device->SummarySequence;
    const StreamStatistics* s = &Summary->Statistics;
    const ConversionCounters* c = &Summary->ConverterCounters;

#define CV_SUMMARY_HEAD                                                                                      \
    CvU64(number), CvU64(Device->Generation), CvU32(Summary->Slot), CvU64(Summary->SerialNumber),            \
        CvU64(Summary->PresentationFrames), CvU64(Summary->PresentationQpc)

    CV_TRACE(CvTraceUnitStream, 11, CV_SUMMARY_HEAD, CvU32(Summary->Format.SampleRate),
             CvU32(Summary->Format.Channels), CvU32(Summary->Format.SampleType), CvU64(s->RenderFramesRead),
             CvU64(s->CaptureFramesWritten), CvU64(s->CableFramesMoved), CvU64(s->RenderFramesMissing),
             CvU64(s->CaptureUnderrunFrames), CvU64(s->CaptureDrainFrames), CvU64(s->FifoOverflowFrames),
             CvU64(s->RenderFramesUnheard), CvU64(s->FifoFramesDiscarded));
    CV_TRACE(CvTraceUnitStream, 12, CV_SUMMARY_HEAD, CvU64(s->SkippedFrames), CvU64(s->SkippedPackets),
             CvU64(s->RenderPacketsLate), CvU64(s->RenderPacketsOverrun), CvU64(s->RenderPacketsRefused),
             CvU64(s->CompletedPackets), CvU64(s->NotifyFailures), CvU64(s->CaptureOverruns),
             CvU64(s->RenderFramesAtEos), CvU64(s->FlushFrames), CvU64(s->TailFramesConsumed),
             CvU64(c->ClippedSamples), CvU64(c->NanSamples), CvU64(c->DecodeInexactSamples),
             CvU64(c->EncodeInexactSamples));
    CV_TRACE(CvTraceUnitStream, 13, CV_SUMMARY_HEAD, CvU64(s->RunCount), CvU64(s->StopsWhileRunning),
             CvU64(s->PartialPacketFrames), CvU64(s->PartialPacketFramesPadded), CvU64(s->ConverterResets),
             CvU64(s->LoopBufferFramesRead), CvU64(s->SilentFramesRead), CvU64(s->LostTailFrames),
             CvU64(s->ForcedDetachCount), CvU64(s->PresentationQueries), CvU64(s->CapturePacketQueries));
    CV_TRACE(CvTraceUnitStream, 23, CV_SUMMARY_HEAD, CvU64(s->SnapshotsTaken), CvU64(s->SnapshotBytes),
             CvU64(s->SnapshotsNonSilent), CvU64(s->SnapshotsSilent), CvU64(s->SnapshotChecks),
             CvU64(s->SnapshotChanged), CvU64(s->SnapshotCheckOldNonSilent),
             CvU64(s->SnapshotCheckNowNonSilent), CvU64(s->SnapshotMissing), CvU64(s->SnapshotStale),
             CvU64(s->CaptureNonSilentFrames), CvU64(s->CaptureSilentFrames));
#undef CV_SUMMARY_HEAD
}
