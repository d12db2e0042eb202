// Render snapshots: a diagnostic that copies the first bytes of each render packet when the
// client submits it and compares them when the engine begins to play it, so that a client that
// rewrites a packet after delivering it shows up in the counters. The audio is never changed.
#include "cv_engine.h"

static ULONG SnapshotByteCount(const CV_ADAPTIVE_STREAM* Stream) {
    ULONG bytes = Stream->PacketSize < RenderSnapshotBytes ? Stream->PacketSize : RenderSnapshotBytes;
    return Stream->BlockAlign != 0 ? bytes - bytes % Stream->BlockAlign : 0;
}

// StateLock held by the caller (the set-render-packet callback, after accepting the packet of a
// two-packet stream).
VOID TakeRenderSnapshot(PCV_ADAPTIVE_STREAM Stream, ULONG PacketNumber) {
    NT_ASSERT(Stream->PacketCount != 0);
    ULONG index = PacketNumber % Stream->PacketCount;
    RenderSnapshot* snapshot = &Stream->RenderSnapshots[index];
    snapshot->Valid = FALSE;
    snapshot->StreamSerial = Stream->SerialNumber;
    snapshot->PacketNumber = PacketNumber;
    snapshot->ByteCount = SnapshotByteCount(Stream);

    const UCHAR* audio = PacketAudio(Stream, index);
    BOOLEAN nonZero = FALSE;
    for (ULONG i = 0; i < snapshot->ByteCount; ++i) {
        snapshot->Data[i] = audio[i];
        nonZero = nonZero || audio[i] != 0;
    }
    snapshot->Valid = TRUE;
    Stream->Statistics.SnapshotsTaken += 1;
    Stream->Statistics.SnapshotBytes += snapshot->ByteCount;
    if (nonZero) {
        Stream->Statistics.SnapshotsNonSilent += 1;
    } else {
        Stream->Statistics.SnapshotsSilent += 1;
    }
}

// StateLock held by the caller (LatchPacketStart, as the packet begins).
VOID CheckRenderSnapshot(PCV_ADAPTIVE_STREAM Stream) {
    NT_ASSERT(Stream->PacketCount != 0);
    ULONG index = Stream->PacketsCompleted % Stream->PacketCount;
    RenderSnapshot* snapshot = &Stream->RenderSnapshots[index];
    if (!snapshot->Valid) {
        Stream->Statistics.SnapshotMissing += 1;
        return;
    }
    if (snapshot->StreamSerial != Stream->SerialNumber ||
        snapshot->PacketNumber != Stream->PacketsCompleted ||
        snapshot->ByteCount != SnapshotByteCount(Stream)) {
        Stream->Statistics.SnapshotStale += 1;
        snapshot->Valid = FALSE;
        return;
    }
    const UCHAR* audio = PacketAudio(Stream, index);
    BOOLEAN changed = FALSE;
    BOOLEAN oldNonZero = FALSE;
    BOOLEAN nowNonZero = FALSE;
    for (ULONG i = 0; i < snapshot->ByteCount; ++i) {
        changed = changed || audio[i] != snapshot->Data[i];
        oldNonZero = oldNonZero || snapshot->Data[i] != 0;
        nowNonZero = nowNonZero || audio[i] != 0;
    }
    Stream->Statistics.SnapshotChecks += 1;
    Stream->Statistics.SnapshotChanged += changed ? 1 : 0;
    Stream->Statistics.SnapshotCheckOldNonSilent += oldNonZero ? 1 : 0;
    Stream->Statistics.SnapshotCheckNowNonSilent += nowNonZero ? 1 : 0;
    snapshot->Valid = FALSE;
}

// StateLock held, or no tick holds the stream (its IdleEvent has been seen signalled). The data
// bytes stay; without Valid they are never compared.
VOID ClearRenderSnapshots(PCV_ADAPTIVE_STREAM Stream) {
    for (ULONG index = 0; index < RTL_NUMBER_OF(Stream->RenderSnapshots); ++index) {
        RenderSnapshot* snapshot = &Stream->RenderSnapshots[index];
        snapshot->Valid = FALSE;
        snapshot->StreamSerial = 0;
        snapshot->PacketNumber = 0;
        snapshot->ByteCount = 0;
    }
}
