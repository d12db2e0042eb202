// A render packet delivered while the packets are being freed. The set-render-packet callback takes
// only StateLock, so the free must withdraw the packets (and Prepared) under StateLock before any
// memory goes; the callback then refuses the packet instead of snapshotting a freed buffer.
//
// The interleaving is made deterministic by interposing on the driver's kernel import table (as a
// verifier's thunks do): right after the free path has released one block of "VoAd" pool, the
// freeing thread stops and a second thread delivers a render packet for the current packet of the
// two-packet stream, then the free carries on.
//
// How this fails on a free that does not withdraw the fields under StateLock first (freeing the
// buffers and the table, then clearing PacketTable and PacketCount, with Prepared cleared only
// after that): at the interposition point the stream is still Prepared with PacketTable and
// PacketCount set, so the second thread's packet is accepted (STATUS_SUCCESS instead of
// STATUS_INVALID_DEVICE_STATE, a snapshot counted, RenderPacketSet[0] set) and its snapshot copies
// out of the freed buffer (use-after-free under the address sanitizer). On a machine where the
// unlocked stores become visible out of order, the same call can also see PacketCount already 0
// with PacketTable still set and divide by zero for the packet index.
#include "stream_test_support.h"

#include <thread>

namespace streamtest {
namespace {

using FreeRaceTest = CableTest;

struct Interposer {
    const CV_KERNEL_FUNCTIONS* Original = nullptr;
    CV_KERNEL_FUNCTIONS Table{};
    ULONG FreesBeforeAction = 0; // VoAd frees to let through before the action runs
    std::function<void()> Action;
};
Interposer* ActiveInterposer = nullptr;

VOID InterposedFree(PCV_DRIVER_GLOBALS globals, PVOID block, ULONG tag) {
    Interposer& interposer = *ActiveInterposer;
    interposer.Original->ExFreePoolWithTag(globals, block, tag);
    if (tag == CvBufferPoolTag && interposer.Action && interposer.FreesBeforeAction-- == 1) {
        std::function<void()> action = std::move(interposer.Action);
        interposer.Action = nullptr;
        std::thread other(action);
        other.join();
    }
}

class InterposeFrees {
public:
    InterposeFrees(ULONG freesBeforeAction, std::function<void()> action) {
        interposer_.Original = CvKernelFunctions;
        interposer_.Table = *CvKernelFunctions;
        interposer_.Table.ExFreePoolWithTag = InterposedFree;
        interposer_.FreesBeforeAction = freesBeforeAction;
        interposer_.Action = std::move(action);
        ActiveInterposer = &interposer_;
        CvKernelFunctions = &interposer_.Table;
    }
    ~InterposeFrees() {
        CvKernelFunctions = interposer_.Original;
        ActiveInterposer = nullptr;
    }
    bool ActionRan() const { return !interposer_.Action; }

private:
    Interposer interposer_;
};

TEST_F(FreeRaceTest, RenderPacketDuringFreeIsRefused) {
    // The packet buffers and the table are the three blocks freed; the packet arrives after the first
    // buffer, and again after the table, is gone.
    for (ULONG freesBefore : {1u, 3u}) {
        SCOPED_TRACE(freesBefore);
        ACXSTREAM render = OpenRender();
        AllocateAndPrepare(render, 2, 10);
        PCV_ADAPTIVE_STREAM context = Context(render);
        PACX_RTPACKET table = context->PacketTable;

        std::optional<NTSTATUS> raced;
        {
            InterposeFrees interpose(freesBefore,
                                     [&] { raced = cvsim::acx::SetRenderPacket(render, 0, 0, 0); });
            ASSERT_TRUE(cvsim::acx::FreeRtPackets(render, table, 2));
            ASSERT_TRUE(interpose.ActionRan());
        }
        ASSERT_TRUE(raced.has_value());
        EXPECT_EQ(*raced, STATUS_INVALID_DEVICE_STATE) << StatusName(*raced);
        EXPECT_EQ(context->Statistics.RenderPacketsRefused, 1u);
        EXPECT_EQ(context->Statistics.SnapshotsTaken, 0u);
        EXPECT_FALSE(context->RenderPacketSet[0]);
        EXPECT_EQ(BufferAllocations(), 0u);
        Close(render);
    }
}

} // namespace
} // namespace streamtest
