// Packet allocation and freeing: size rules and rounding, the buffer layout and MDLs, every
// allocation failure point, and freeing with a table or count that is not the stream's.
#include "stream_test_support.h"

#include <algorithm>

namespace streamtest {
namespace {

using PacketsTest = CableTest;

// Each row opens a capture stream in Format and asks for Count packets of Bytes each. The last
// three fields are checked only when Expected is success, and failing rows leave them zero. Worked
// case for the second row: Stereo24At48k has a block align of 6, since 12288 / 2048 = 6. 4800
// bytes is 800 whole frames, and rounding up to both whole frames and whole 4096-byte pages gives
// 12288.
struct SizeRow {
    const char* Name;
    StreamFormat Format;
    ULONG Count;
    ULONG Bytes;
    NTSTATUS Expected;
    ULONG PacketSize; // after rounding
    ULONG BufferSize;
    ULONG FramesPerPacket;
};

// The success rows show two rules. A lone packet has its own size rounded to a page, so 1000
// becomes 4096. With two packets only the buffer is rounded, so 1920 stays 1920 in a 4096 buffer
// and 192000 sits in 192512 (47 pages). The limits are 1 ms and 1 s of audio: at Stereo16At48k,
// 192 and 192000 bytes, so 188 and 192004 fail. At MonoFloatAt16k the least is 64, so 60 fails.
// 1924 is not a multiple of the 24-bit block align of 6.
const SizeRow SizeRows[] = {
    {"one packet rounds up to a page", Stereo16At48k, 1, 1000, STATUS_SUCCESS, 4096, 4096, 1024},
    {"one packet rounds up to whole frames and pages", Stereo24At48k, 1, 4800, STATUS_SUCCESS, 12288, 12288,
     2048},
    {"two packets keep their size", Stereo16At48k, 2, 1920, STATUS_SUCCESS, 1920, 4096, 480},
    {"one millisecond is the least", Stereo16At48k, 2, 192, STATUS_SUCCESS, 192, 4096, 48},
    {"one second is the most", Stereo16At48k, 2, 192000, STATUS_SUCCESS, 192000, 192512, 48000},
    {"one second at 16 kHz float mono", MonoFloatAt16k, 2, 64000, STATUS_SUCCESS, 64000, 65536, 16000},
    {"below one millisecond", Stereo16At48k, 2, 188, STATUS_INVALID_PARAMETER},
    {"above one second", Stereo16At48k, 2, 192004, STATUS_INVALID_PARAMETER},
    {"below one millisecond at 16 kHz", MonoFloatAt16k, 1, 60, STATUS_INVALID_PARAMETER},
    {"not whole frames", Stereo16At48k, 2, 1001, STATUS_INVALID_PARAMETER},
    {"not whole 24-bit frames", Stereo24At48k, 2, 1924, STATUS_INVALID_PARAMETER},
    {"no packets", Stereo16At48k, 0, 1920, STATUS_INVALID_PARAMETER},
    {"three packets", Stereo16At48k, 3, 1920, STATUS_INVALID_PARAMETER},
    {"empty packets", Stereo16At48k, 2, 0, STATUS_INVALID_PARAMETER},
};

TEST_F(PacketsTest, SizesAreCheckedAndRoundedAndBuffersLaidOutOnPages) {
    for (const SizeRow& row : SizeRows) {
        SCOPED_TRACE(row.Name);
        // A fresh stream per row keeps each row's allocation count, MDL count and events separate
        // from the rows before it.
        ACXSTREAM stream = OpenCapture(row.Format);
        ASSERT_NE(stream, nullptr);
        // Drains the events raised by opening the stream, so the events read after allocating come
        // only from the allocation.
        TakeStreamEvents();
        PACX_RTPACKET table = nullptr;
        NTSTATUS status = Allocate(stream, row.Count, row.Bytes, &table);
        EXPECT_EQ(status, row.Expected) << StatusName(status);
        PCV_ADAPTIVE_STREAM context = Context(stream);
        // A refused allocation must hand back no table, leave the stream's packet fields empty and
        // hold no pool at all.
        if (!NT_SUCCESS(row.Expected)) {
            EXPECT_EQ(table, nullptr);
            EXPECT_EQ(context->PacketTable, nullptr);
            EXPECT_EQ(context->PacketCount, 0u);
            EXPECT_EQ(BufferAllocations(), 0u);
            Close(stream);
            continue;
        }
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(context->PacketTable, table);
        EXPECT_EQ(context->PacketCount, row.Count);
        EXPECT_EQ(context->PacketSize, row.PacketSize);
        EXPECT_EQ(context->FramesPerPacket, row.FramesPerPacket);
        // With two packets this is 3 blocks and with one it is 2, since each packet has its own
        // buffer.
        EXPECT_EQ(BufferAllocations(), 1 + row.Count) << "the table and one buffer per packet";
        EXPECT_EQ(Mdls(), row.Count);
        for (ULONG i = 0; i < row.Count; ++i) {
            SCOPED_TRACE(i);
            const ACX_RTPACKET& packet = table[i];
            EXPECT_EQ(packet.Size, sizeof(ACX_RTPACKET));
            EXPECT_EQ(packet.RtPacketBuffer.Type, WdfMemoryDescriptorTypeMdl);
            EXPECT_EQ(packet.RtPacketBuffer.u.MdlType.BufferLength, row.BufferSize);
            EXPECT_EQ(packet.RtPacketSize, row.PacketSize);
            // The stream keeps its own record of each buffer's size, and the free path reads it
            // back.
            EXPECT_EQ(context->PacketBufferSizes[i], row.BufferSize);
            PMDL mdl = packet.RtPacketBuffer.u.MdlType.Mdl;
            ASSERT_NE(mdl, nullptr);
            EXPECT_EQ(MmGetMdlVirtualAddress(mdl), context->PacketBuffers[i]);
            EXPECT_EQ(MmGetMdlByteCount(mdl), row.BufferSize);
            // Packet 0 of two ends exactly at the end of its buffer; every other packet starts its own.
            ULONG_PTR expectedOffset = (row.Count == 2 && i == 0) ? row.BufferSize - row.PacketSize : 0;
            // Worked case: two packets of 1920 bytes in 4096-byte buffers give packet 0 an offset
            // of 4096 - 1920 = 2176, so its last byte is the buffer's last byte.
            EXPECT_EQ(packet.RtPacketOffset, expectedOffset);
            const UCHAR* buffer = context->PacketBuffers[i];
            // Every byte of the whole page-rounded buffer must be zero, not just the packet's own
            // bytes.
            EXPECT_EQ(std::count(buffer, buffer + row.BufferSize, 0), std::ptrdiff_t(row.BufferSize))
                << "zero-filled";
        }
        auto events = TakeStreamEvents();
        // The test itself defines event 15 as the one carrying the sizes and event 16 as the one
        // carrying the table and second buffer addresses. Each must appear exactly once per
        // successful allocation.
        auto allocated = WithNumber(events, 15);
        auto tableEvent = WithNumber(events, 16);
        ASSERT_EQ(allocated.size(), 1u);
        ASSERT_EQ(tableEvent.size(), 1u);
        EXPECT_EQ(Value(allocated[0], "PacketCount"), row.Count);
        EXPECT_EQ(Value(allocated[0], "PacketSize"), row.PacketSize);
        EXPECT_EQ(Value(allocated[0], "FramesPerPacket"), row.FramesPerPacket);
        EXPECT_EQ(Value(allocated[0], "BlockAlign"), BlockAlignOf(row.Format));
        EXPECT_EQ(Value(allocated[0], "RtPacketOffset"), table[0].RtPacketOffset);
        EXPECT_EQ(Value(allocated[0], "BufferSize"), row.BufferSize);
        EXPECT_EQ(Value(tableEvent[0], "PacketTable"), reinterpret_cast<uintptr_t>(table));
        EXPECT_EQ(Value(tableEvent[0], "PacketBuffer1"),
                  reinterpret_cast<uintptr_t>(row.Count == 2 ? context->PacketBuffers[1] : nullptr));
        Close(stream);
    }
}

// The stream already holds packets, so a second request is refused even though 1 packet of 4096
// bytes would pass the size rules alone.
TEST_F(PacketsTest, SecondAllocationIsRefusedAndLeavesThePacketsAlone) {
    ACXSTREAM stream = OpenRender();
    PACX_RTPACKET first = nullptr;
    ASSERT_EQ(Allocate(stream, 2, 1920, &first), STATUS_SUCCESS);
    PACX_RTPACKET second = nullptr;
    EXPECT_EQ(Allocate(stream, 1, 4096, &second), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Context(stream)->PacketTable, first);
    EXPECT_EQ(Context(stream)->PacketCount, 2u);
    EXPECT_EQ(Context(stream)->PacketSize, 1920u);
    // The first allocation's table and two buffers are still the only pool held, so the refused
    // call allocated nothing and freed nothing.
    EXPECT_EQ(BufferAllocations(), 3u);
}

// Fails each pool and MDL allocation of AllocatePackets in turn (table, buffer 0, MDL 0, buffer 1,
// MDL 1): every failure is reported and leaves nothing allocated, and a later allocation works.
TEST_F(PacketsTest, EveryAllocationFailureLeavesNothingBehind) {
    ACXSTREAM stream = OpenRender();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        cvsim::Faults::FailNthOfAny(n, STATUS_INSUFFICIENT_RESOURCES);
        // The injected-failure counter is read before the call. An unchanged count after it means
        // run n reached no nth fallible call, so every failure point has already been visited.
        const uint64_t injected = cvsim::Faults::InjectedFailures();
        PACX_RTPACKET table = nullptr;
        NTSTATUS status = Allocate(stream, 2, 1920, &table);
        cvsim::Faults::Clear();
        if (cvsim::Faults::InjectedFailures() == injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            // The five fallible steps fail on n = 1 to 5, so n = 6 is the first run with no
            // failure.
            EXPECT_EQ(n, 6u) << "the table, two buffers and two MDLs are the fallible steps";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(Context(stream)->PacketTable, nullptr);
        EXPECT_EQ(Context(stream)->PacketCount, 0u);
        EXPECT_EQ(Context(stream)->PacketBuffers[0], nullptr);
        EXPECT_EQ(BufferAllocations(), 0u);
        EXPECT_EQ(Mdls(), 0u);
        // Stops the loop if the fallible steps ever exceed the expected five.
        ASSERT_LT(n, 10u);
    }
    // The run that broke the loop succeeded, and its two packets stay allocated.
    EXPECT_EQ(Context(stream)->PacketCount, 2u);
}

// A free with another table or count frees nothing but still stops the stream; the matching free
// then frees everything and leaves the stream unprepared.
TEST_F(PacketsTest, FreeWithAnotherTableOrCountOnlyStops) {
    ACXSTREAM stream = OpenCapture();
    AllocateAndPrepare(stream, 2, 10);
    ASSERT_EQ(Run(stream), STATUS_SUCCESS);
    PCV_ADAPTIVE_STREAM context = Context(stream);
    PACX_RTPACKET table = context->PacketTable;
    // A zeroed table that the stream never allocated, used as a foreign table with the right
    // count.
    ACX_RTPACKET other[2]{};
    TakeStreamEvents();

    struct Mismatch {
        PACX_RTPACKET Table;
        ULONG Count;
    };
    // The three mismatches are the stream's table with the wrong count, a foreign table with the
    // right count, and no table with zero count.
    for (Mismatch mismatch : {Mismatch{table, 1}, Mismatch{other, 2}, Mismatch{nullptr, 0}}) {
        ASSERT_TRUE(cvsim::acx::FreeRtPackets(stream, mismatch.Table, mismatch.Count));
        EXPECT_EQ(context->PacketTable, table);
        EXPECT_EQ(BufferAllocations(), 4u) << "table, two buffers and the CaptureFifo";
        // The mismatched free clears Running but keeps Prepared and every block, so the stream
        // could run again.
        EXPECT_FALSE(context->Running);
        EXPECT_TRUE(context->Prepared);
        auto events = TakeStreamEvents();
        // A refused free logs event 17 on entry and event 19 with both tables and both counts. It
        // never logs event 18, which only the matching free raises.
        auto entered = WithNumber(events, 17);
        auto refused = WithNumber(events, 19);
        ASSERT_EQ(entered.size(), 1u);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(Value(entered[0], "GivenTable"), reinterpret_cast<uintptr_t>(mismatch.Table));
        EXPECT_EQ(Value(refused[0], "PacketTable"), reinterpret_cast<uintptr_t>(table));
        EXPECT_EQ(Value(refused[0], "GivenCount"), mismatch.Count);
        EXPECT_EQ(Value(refused[0], "PacketCount"), 2u);
        EXPECT_TRUE(WithNumber(events, 18).empty());
    }
    EXPECT_FALSE(DeviceContext()->TimerRunning) << "the stop took the last running stream out";

    // Only the stream's own table with its own count of 2 releases the packets.
    ASSERT_TRUE(cvsim::acx::FreeRtPackets(stream, table, 2));
    EXPECT_EQ(context->PacketTable, nullptr);
    EXPECT_EQ(context->PacketCount, 0u);
    EXPECT_EQ(context->PacketSize, 0u);
    EXPECT_EQ(context->FramesPerPacket, 0u);
    EXPECT_EQ(context->PacketBuffers[0], nullptr);
    EXPECT_EQ(context->PacketBufferSizes[1], 0u);
    EXPECT_FALSE(context->Prepared);
    EXPECT_EQ(BufferAllocations(), 1u) << "only the CaptureFifo, which release or cleanup frees";
    EXPECT_EQ(Mdls(), 0u);
    auto freed = WithNumber(TakeStreamEvents(), 18);
    ASSERT_EQ(freed.size(), 1u);
    // Event 18 logs the fields after they were cleared, so both read zero.
    EXPECT_EQ(Value(freed[0], "PacketTable"), 0u);
    EXPECT_EQ(Value(freed[0], "PacketCount"), 0u);
    // With Prepared cleared, the stream can no longer run until it is given packets and prepared
    // again.
    EXPECT_EQ(Run(stream), STATUS_INVALID_DEVICE_STATE);
}

} // namespace
} // namespace streamtest
