// Packet allocation and freeing. Each packet has its own page-aligned, zero-filled buffer described
// by an MDL; in a two-packet stream packet 0 sits at the end of its buffer so that it ends on a
// page boundary and packet 1 starts at the beginning of its own.
//
// The packet fields are read by the set-render-packet callback under StateLock alone, so they are
// published and withdrawn as a whole under StateLock, and memory is freed only after withdrawal.
#include "cv_engine.h"
#include "cv_streams.h"
#include "stream_locking.h"

#include "builds/build_identity.h"
#include "diagnostics/cv_diagnostics.h"

namespace {

// The packet fields of a stream, held aside while being built or torn down.
typedef struct _PacketSet {
    PACX_RTPACKET Table;
    ULONG Count;
    ULONG Size;
    ULONG FramesPerPacket;
    PUCHAR Buffers[2];
    ULONG BufferSizes[2];
} PacketSet;

ULONG GreatestCommonDivisor(ULONG A, ULONG B) {
    while (B != 0) {
        ULONG remainder = A % B;
        A = B;
        B = remainder;
    }
    return A;
}

ULONG RoundUpToMultiple(ULONG Value, ULONG Multiple) {
    return ((Value + Multiple - 1) / Multiple) * Multiple;
}

// PASSIVE_LEVEL, no lock held. Frees whatever a set holds; a partly built set is fine.
VOID ReleasePacketSet(PacketSet* Set) {
    for (ULONG i = 0; i < 2; ++i) {
        if (Set->Table != nullptr && i < Set->Count) {
            PMDL mdl = Set->Table[i].RtPacketBuffer.u.MdlType.Mdl;
            if (mdl != nullptr) {
                IoFreeMdl(mdl);
            }
        }
        if (Set->Buffers[i] != nullptr) {
            ExFreePoolWithTag(Set->Buffers[i], CvBufferPoolTag);
        }
    }
    if (Set->Table != nullptr) {
        ExFreePoolWithTag(Set->Table, CvBufferPoolTag);
    }
    RtlZeroMemory(Set, sizeof(*Set));
}

// PASSIVE_LEVEL, no lock held. Allocates Set->Count packets of Set->Size bytes in buffers of
// BufferSize bytes. On failure the caller releases the set.
NTSTATUS BuildPacketSet(PacketSet* Set, ULONG BufferSize) {
    SIZE_T tableBytes = sizeof(ACX_RTPACKET) * Set->Count;
    Set->Table = (PACX_RTPACKET)ExAllocatePool2(POOL_FLAG_NON_PAGED, tableBytes, CvBufferPoolTag);
    if (Set->Table == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Set->Table, tableBytes);
    for (ULONG i = 0; i < Set->Count; ++i) {
        PACX_RTPACKET record = &Set->Table[i];
        ACX_RTPACKET_INIT(record);
        PUCHAR buffer = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, BufferSize, CvBufferPoolTag);
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(buffer, BufferSize);
        Set->Buffers[i] = buffer;
        Set->BufferSizes[i] = BufferSize;
        PMDL mdl = IoAllocateMdl(buffer, BufferSize, FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MmBuildMdlForNonPagedPool(mdl);
        WDF_MEMORY_DESCRIPTOR_INIT_MDL(&record->RtPacketBuffer, mdl, BufferSize);
        record->RtPacketOffset = (Set->Count == 2 && i == 0) ? BufferSize - Set->Size : 0;
        record->RtPacketSize = Set->Size;
    }
    return STATUS_SUCCESS;
}

} // namespace

// ControlMutex held, StateLock not held; PASSIVE_LEVEL.
NTSTATUS AllocatePackets(PCV_ADAPTIVE_STREAM Stream, ULONG PacketCount, ULONG PacketSize,
                         PACX_RTPACKET* Packets) {
    *Packets = nullptr;
    StreamStateView state = ReadStreamState(Stream);
    if (!state.Attached || state.Stopping || state.DeviceStopping) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Stream->PacketTable != nullptr || (PacketCount != 1 && PacketCount != 2) || PacketSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG blockAlign = Stream->BlockAlign;
    NT_ASSERT(blockAlign != 0);
    if (PacketSize % blockAlign != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG sampleRate = Stream->Format.SampleRate;
    if (PacketSize < blockAlign * (sampleRate / 1000) || PacketSize > blockAlign * sampleRate) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG packetSize = PacketSize;
    if (PacketCount == 1) {
        // A loop buffer must be whole pages and whole frames at once: round up to their lcm.
        ULONG leastCommonMultiple =
            blockAlign * (PacketPageBytes / GreatestCommonDivisor(PacketPageBytes, blockAlign));
        packetSize = RoundUpToMultiple(packetSize, leastCommonMultiple);
    }
    ULONG bufferSize = RoundUpToMultiple(packetSize, PacketPageBytes);

    PacketSet set{};
    set.Count = PacketCount;
    set.Size = packetSize;
    set.FramesPerPacket = packetSize / blockAlign;
    NTSTATUS status = BuildPacketSet(&set, bufferSize);
    if (!NT_SUCCESS(status)) {
        ReleasePacketSet(&set);
        return status;
    }

    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    KIRQL irql = AcquireStateLock(device);
    Stream->PacketTable = set.Table;
    Stream->PacketCount = set.Count;
    Stream->PacketSize = set.Size;
    Stream->FramesPerPacket = set.FramesPerPacket;
    for (ULONG i = 0; i < 2; ++i) {
        Stream->PacketBuffers[i] = set.Buffers[i];
        Stream->PacketBufferSizes[i] = set.BufferSizes[i];
    }
    ReleaseStateLock(device, irql);
    *Packets = set.Table;

    CV_TRACE(CvTraceUnitStream, 15, CvU64(Stream->SerialNumber), CvU32(Stream->Slot), CvU32(set.Count),
             CvU32(set.Size), CvU32(set.FramesPerPacket), CvU32(blockAlign),
             CvU32(set.Table[0].RtPacketOffset), CvU32(bufferSize));
    CV_TRACE(CvTraceUnitStream, 16, CvU64(Stream->SerialNumber), CvU32(Stream->Slot), CvPtr(set.Table),
             CvU32(set.Count), CvPtr(set.Buffers[0]), CvPtr(set.Buffers[1]));
    return STATUS_SUCCESS;
}

// ControlMutex held, StateLock not held; the stream is out of the engine. PASSIVE_LEVEL.
VOID FreePackets(PCV_ADAPTIVE_STREAM Stream) {
    PCV_ADAPTIVE_DEVICE device = Stream->DeviceContext;
    PacketSet detached{};
    KIRQL irql = AcquireStateLock(device);
    ClearRenderSnapshots(Stream);
    // Without packets the stream is not prepared; both change in the one section in which the
    // set-render-packet callback could look.
    Stream->Prepared = 0;
    detached.Table = Stream->PacketTable;
    detached.Count = Stream->PacketCount;
    detached.Size = Stream->PacketSize;
    detached.FramesPerPacket = Stream->FramesPerPacket;
    Stream->PacketTable = nullptr;
    Stream->PacketCount = 0;
    Stream->PacketSize = 0;
    Stream->FramesPerPacket = 0;
    for (ULONG i = 0; i < 2; ++i) {
        detached.Buffers[i] = Stream->PacketBuffers[i];
        detached.BufferSizes[i] = Stream->PacketBufferSizes[i];
        Stream->PacketBuffers[i] = nullptr;
        Stream->PacketBufferSizes[i] = 0;
    }
    ReleaseStateLock(device, irql);
    ReleasePacketSet(&detached);
}

// PASSIVE_LEVEL; takes ControlMutex, then StateLock inside it.
_Use_decl_annotations_ NTSTATUS EvtAcxStreamAllocateRtPackets(ACXSTREAM Stream, ULONG PacketCount,
                                                              ULONG PacketSize, PACX_RTPACKET* Packets) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    NTSTATUS status = AllocatePackets(context, PacketCount, PacketSize, Packets);
    ReleaseControlMutex(device);
    return status;
}

// PASSIVE_LEVEL; takes ControlMutex, then StateLock inside it. The stream is stopped whether or not
// the table matches, so that the engine has let go of the buffers before anything is freed.
_Use_decl_annotations_ VOID EvtAcxStreamFreeRtPackets(ACXSTREAM Stream, PACX_RTPACKET Packets,
                                                      ULONG PacketCount) {
    PCV_ADAPTIVE_STREAM context = GetStreamContext(Stream);
    PCV_ADAPTIVE_DEVICE device = context->DeviceContext;
    AcquireControlMutex(device);
    CV_TRACE(CvTraceUnitStream, 17, CvU64(context->SerialNumber), CvU32(context->Slot),
             CvPtr(context->PacketTable), CvPtr(Packets), CvU32(context->PacketCount), CvU32(PacketCount));
    StopStream(context);
    if (Packets == context->PacketTable && PacketCount == context->PacketCount) {
        FreePackets(context);
        CV_TRACE(CvTraceUnitStream, 18, CvU64(context->SerialNumber), CvU32(context->Slot),
                 CvPtr(context->PacketTable), CvU32(context->PacketCount), CvPtr(context->PacketBuffers[0]),
                 CvU32(context->PacketBufferSizes[0]), CvPtr(context->PacketBuffers[1]),
                 CvU32(context->PacketBufferSizes[1]));
    } else {
        CV_TRACE(CvTraceUnitStream, 19, CvU64(context->SerialNumber), CvPtr(context->PacketTable),
                 CvPtr(Packets), CvU32(PacketCount), CvU32(context->PacketCount));
    }
    ReleaseControlMutex(device);
}
