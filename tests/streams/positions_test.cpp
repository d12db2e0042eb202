// The packet-exchange and position callbacks: the render packet rules (including the 32-bit wrap and
// end of stream), the capture packet before and after the first completion, latency and DRM.
#include "stream_test_support.h"

namespace streamtest {
namespace {

using PositionsTest = CableTest;

// Short name for the end-of-stream header flag used in the rows and in the EOS checks below.
constexpr ULONG Eos = KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;

// Names the four render-packet statistics, so each row can say which single one its call must
// raise.
enum class Counter { Accepted, Late, Overrun, Refused };

// Maps a Counter to its statistics field. The final return is reached only by a value outside the
// four enumerators.
ULONG64 CounterValue(const StreamStatistics& statistics, Counter counter) {
    switch (counter) {
        case Counter::Accepted:
            return statistics.RenderPacketsAccepted;
        case Counter::Late:
            return statistics.RenderPacketsLate;
        case Counter::Overrun:
            return statistics.RenderPacketsOverrun;
        case Counter::Refused:
            return statistics.RenderPacketsRefused;
    }
    return 0;
}

// Every rule of the render packet table on a prepared render stream of 10 ms packets (1920 bytes,
// block align 4), with the engine's view of the current packet set directly.
TEST_F(PositionsTest, RenderPacketRules) {
    // Packets is the stream's packet count (1 or 2). Current, Started and EosPending are forced
    // into the stream before the call. Packet, Flags and EosLength go to SetRenderPacket. Counted
    // is the one counter that must rise by one.
    struct Row {
        const char* Name;
        ULONG Packets;
        ULONG Current;
        bool Started;
        bool EosPending;
        ULONG Packet;
        ULONG Flags;
        ULONG EosLength;
        NTSTATUS Expected;
        Counter Counted;
    };
    // Lead is Packet - Current in 32-bit arithmetic. With two packets and current 5, lead 0 is
    // accepted only if not begun, lead 1 is accepted, lead 2 or more is overrun and lead below 0
    // is late. 0x80000004 - 5 = 0x7FFFFFFF is still ahead and so overrun, while 0x80000006 - 5 =
    // 0x80000001 counts as behind. An EOS length must be a multiple of 4 and at most 1920. A
    // pending EOS is checked before the flags, and the EOS length before lateness.
    const Row rows[] = {
        {"next packet", 2, 5, false, false, 6, 0, 0, STATUS_SUCCESS, Counter::Accepted},
        {"current packet not yet begun", 2, 5, false, false, 5, 0, 0, STATUS_SUCCESS, Counter::Accepted},
        {"current packet already begun", 2, 5, true, false, 5, 0, 0, STATUS_DATA_LATE_ERROR, Counter::Late},
        {"consumed packet", 2, 5, false, false, 4, 0, 0, STATUS_DATA_LATE_ERROR, Counter::Late},
        {"a packet count ahead", 2, 5, false, false, 7, 0, 0, STATUS_DATA_OVERRUN, Counter::Overrun},
        {"far ahead", 2, 5, false, false, 0x80000004u, 0, 0, STATUS_DATA_OVERRUN, Counter::Overrun},
        {"more than half the numbers ahead is behind", 2, 5, false, false, 0x80000006u, 0, 0,
         STATUS_DATA_LATE_ERROR, Counter::Late},
        {"one ahead across the wrap", 2, 0xFFFFFFFFu, false, false, 0, 0, 0, STATUS_SUCCESS,
         Counter::Accepted},
        {"two ahead across the wrap", 2, 0xFFFFFFFFu, false, false, 1, 0, 0, STATUS_DATA_OVERRUN,
         Counter::Overrun},
        {"behind across the wrap", 2, 0, false, false, 0xFFFFFFFFu, 0, 0, STATUS_DATA_LATE_ERROR,
         Counter::Late},
        {"one packet: current", 1, 5, false, false, 5, 0, 0, STATUS_SUCCESS, Counter::Accepted},
        {"one packet: current begun", 1, 5, true, false, 5, 0, 0, STATUS_DATA_LATE_ERROR, Counter::Late},
        {"one packet: next", 1, 5, false, false, 6, 0, 0, STATUS_DATA_OVERRUN, Counter::Overrun},
        {"end of stream at the packet's end", 2, 5, false, false, 6, Eos, 1920, STATUS_SUCCESS,
         Counter::Accepted},
        {"end of stream of length 0", 2, 5, false, false, 5, Eos, 0, STATUS_SUCCESS, Counter::Accepted},
        {"end of stream past the packet", 2, 5, false, false, 6, Eos, 1924, STATUS_INVALID_PARAMETER,
         Counter::Refused},
        {"end of stream inside a frame", 2, 5, false, false, 6, Eos, 1922, STATUS_INVALID_PARAMETER,
         Counter::Refused},
        {"end of stream length checked before lateness", 2, 5, true, false, 4, Eos, 2,
         STATUS_INVALID_PARAMETER, Counter::Refused},
        {"other flags", 2, 5, false, false, 6, 0x1, 0, STATUS_INVALID_PARAMETER, Counter::Refused},
        {"end of stream with other flags", 2, 5, false, false, 6, Eos | 0x1, 0, STATUS_INVALID_PARAMETER,
         Counter::Refused},
        {"after end of stream", 2, 5, false, true, 6, 0, 0, STATUS_INVALID_DEVICE_STATE, Counter::Refused},
        {"state beats flags after end of stream", 2, 5, false, true, 6, 0x1, 0, STATUS_INVALID_DEVICE_STATE,
         Counter::Refused},
    };

    // Holds at most one open stream, indexed by its packet count; slot 0 is never used. A row
    // needing the other count closes the open stream and prepares a new one with 10 ms packets.
    ACXSTREAM streams[3] = {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ACXSTREAM& stream = streams[row.Packets];
        if (stream == nullptr) {
            for (ACXSTREAM& other : streams) {
                if (other != nullptr) {
                    Close(other);
                    other = nullptr;
                }
            }
            stream = OpenRender();
            AllocateAndPrepare(stream, row.Packets, 10);
        }
        PCV_ADAPTIVE_STREAM context = Context(stream);
        // Sets the engine's view under StateLock, as the driver's own code would. Clearing both
        // packet-set flags means the checks below see only this call's effect.
        WithStateLock([&] {
            context->CurrentPacket = row.Current;
            context->CurrentPacketStarted = row.Started;
            context->EosPending = row.EosPending;
            context->RenderPacketSet[0] = context->RenderPacketSet[1] = 0;
        });
        // A copy of the counters taken before the call, so each counter is compared by its change
        // rather than by its value.
        const StreamStatistics before = context->Statistics;

        auto status = cvsim::acx::SetRenderPacket(stream, row.Packet, row.Flags, row.EosLength);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, row.Expected) << StatusName(*status);
        // Exactly one of the four counters must move, and by exactly one.
        for (Counter counter : {Counter::Accepted, Counter::Late, Counter::Overrun, Counter::Refused}) {
            EXPECT_EQ(CounterValue(context->Statistics, counter),
                      CounterValue(before, counter) + (counter == row.Counted ? 1 : 0));
        }
        // The slot a packet lands in is its number modulo the packet count. Packet 6 of two lands
        // in slot 0, and so does packet 0 after the wrap.
        const ULONG index = row.Packet % row.Packets;
        if (row.Expected == STATUS_SUCCESS) {
            EXPECT_TRUE(context->RenderPacketSet[index]);
            EXPECT_EQ(context->RenderPacketNumber[index], row.Packet);
            // An accepted packet leaves EOS pending only if its flags were exactly the EOS flag.
            EXPECT_EQ(context->EosPending, row.Flags == Eos);
            if (row.Flags == Eos) {
                EXPECT_EQ(context->EosPacket, row.Packet);
                EXPECT_EQ(context->EosLength, row.EosLength);
            }
            // Two packets: the snapshot of the delivered packet is taken for the engine to compare.
            EXPECT_EQ(context->Statistics.SnapshotsTaken, before.SnapshotsTaken + (row.Packets == 2 ? 1 : 0));
            if (row.Packets == 2) {
                EXPECT_TRUE(context->RenderSnapshots[index].Valid);
                EXPECT_EQ(context->RenderSnapshots[index].PacketNumber, row.Packet);
            }
        } else {
            // A refused packet must mark neither slot and must leave the EOS state as the row set
            // it.
            EXPECT_FALSE(context->RenderPacketSet[0] || context->RenderPacketSet[1]);
            EXPECT_EQ(context->EosPending, row.EosPending);
        }
    }
}

// The stream states that refuse every render packet, whatever its number.
TEST_F(PositionsTest, RenderPacketsNeedAPreparedAttachedStream) {
    ACXSTREAM render = OpenRender();
    // An absent result reads as STATUS_UNSUCCESSFUL, which fails the comparison instead of
    // throwing from value().
    auto set = [&] { return cvsim::acx::SetRenderPacket(render, 0, 0, 0).value_or(STATUS_UNSUCCESSFUL); };
    EXPECT_EQ(set(), STATUS_INVALID_DEVICE_STATE) << "no packets";
    ASSERT_EQ(Allocate(render, 2, 1920), STATUS_SUCCESS);
    EXPECT_EQ(set(), STATUS_INVALID_DEVICE_STATE) << "not prepared";
    ASSERT_EQ(Prepare(render), STATUS_SUCCESS); // zeroes the counters
    EXPECT_EQ(set(), STATUS_SUCCESS) << "prepared and paused";
    ASSERT_EQ(Release(render), STATUS_SUCCESS);
    EXPECT_EQ(set(), STATUS_INVALID_DEVICE_STATE) << "released";
    ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
    ASSERT_EQ(ReleaseHardware(), STATUS_SUCCESS);
    EXPECT_EQ(set(), STATUS_INVALID_DEVICE_STATE) << "detached by the device release";
    // Only the last refusal remains. The second Prepare zeroed the counter after the first three
    // refusals.
    EXPECT_EQ(Context(render)->Statistics.RenderPacketsRefused, 1u);
}

// With the engine running: a packet becomes late as soon as the engine begins it, and the end of
// stream holds off every further packet until a stop clears it.
TEST_F(PositionsTest, EngineBeginsPacketsAndEndOfStreamHoldsUntilStopped) {
    ACXSTREAM render = OpenRender();
    AllocateAndPrepare(render, 2, 10);
    auto set = [&](ULONG packet, ULONG flags = 0, ULONG length = 0) {
        return cvsim::acx::SetRenderPacket(render, packet, flags, length).value_or(STATUS_UNSUCCESSFUL);
    };
    // Both packets are delivered before the run, while packet 0 is current and not yet begun.
    EXPECT_EQ(set(0), STATUS_SUCCESS);
    EXPECT_EQ(set(1), STATUS_SUCCESS);
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    cvsim::Clock::AdvanceMs(2); // the engine has begun packet 0
    EXPECT_EQ(Context(render)->CurrentPacket, 0u);
    EXPECT_EQ(set(0), STATUS_DATA_LATE_ERROR);
    // With current 0 and two packets, packet 2 is a whole packet count ahead.
    EXPECT_EQ(set(2), STATUS_DATA_OVERRUN);
    cvsim::Clock::AdvanceMs(10); // packet 0 completed, packet 1 begun
    EXPECT_EQ(Context(render)->CurrentPacket, 1u);
    // 960 bytes is half of the 1920-byte packet and a whole number of 4-byte frames, so the EOS
    // length is valid.
    EXPECT_EQ(set(2, Eos, 960), STATUS_SUCCESS);
    // Once an end of stream is pending, any further packet is refused as a state error, whatever
    // its number.
    EXPECT_EQ(set(3), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
    EXPECT_FALSE(Context(render)->EosPending);
    EXPECT_EQ(set(2), STATUS_SUCCESS) << "a pause ends the end of stream";
}

// The capture packet is handed out only while running and after a packet completed; the other two
// queries answer the published values in every state. Every query is counted.
TEST_F(PositionsTest, CapturePacketBeforeAndAfterTheFirstCompletion) {
    ACXSTREAM capture = OpenCapture();
    AllocateAndPrepare(capture, 2, 10);
    PCV_ADAPTIVE_STREAM context = Context(capture);
    ULONG packet = 0;
    // Non-zero starting values show that a refused query still writes NoPacketNumber, zero and
    // FALSE.
    ULONGLONG qpc = 1;
    BOOLEAN more = TRUE;
    auto query = [&] {
        return cvsim::acx::GetCapturePacket(capture, &packet, &qpc, &more).value_or(STATUS_UNSUCCESSFUL);
    };

    EXPECT_EQ(query(), STATUS_DEVICE_NOT_READY) << "prepared, not running";
    EXPECT_EQ(packet, NoPacketNumber);
    EXPECT_EQ(qpc, 0u);
    EXPECT_FALSE(more);

    // Moves the raw counter, not milliseconds, so the run's origin is not zero and a zero QPC
    // would be detected.
    cvsim::Clock::Advance(12345); // a run time that is not 0
    const ULONGLONG origin = static_cast<ULONGLONG>(cvsim::Clock::Counter());
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    cvsim::Clock::AdvanceMs(9);
    // At 9 ms the first 10 ms packet is not yet complete.
    EXPECT_EQ(query(), STATUS_DEVICE_NOT_READY) << "running, nothing completed";
    EXPECT_EQ(packet, NoPacketNumber);
    EXPECT_EQ(qpc, 0u);

    cvsim::Clock::AdvanceMs(2); // engine ms 0 to 9 processed: packet 0 is complete
    EXPECT_EQ(query(), STATUS_SUCCESS);
    EXPECT_EQ(packet, 0u);
    EXPECT_EQ(qpc, origin) << "the counter value at which packet 0 began";
    EXPECT_FALSE(more);
    EXPECT_EQ(context->LastCapturePacketRead, 0u);
    EXPECT_TRUE(context->CapturePacketRead);

    ULONG current = 0;
    ASSERT_EQ(cvsim::acx::GetCurrentPacket(capture, &current), STATUS_SUCCESS);
    // Once packet 0 is complete, the engine is working in packet 1.
    EXPECT_EQ(current, 1u);
    ULONGLONG frames = 0;
    ULONGLONG positionQpc = 0;
    ASSERT_EQ(cvsim::acx::GetPresentationPosition(capture, &frames, &positionQpc), STATUS_SUCCESS);
    EXPECT_EQ(frames, context->PresentationFrames);
    EXPECT_EQ(positionQpc, context->PresentationQpc);
    EXPECT_GE(frames, 480u);

    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    EXPECT_EQ(query(), STATUS_DEVICE_NOT_READY) << "paused";
    EXPECT_EQ(packet, NoPacketNumber);
    EXPECT_EQ(qpc, 0u);
    ASSERT_EQ(cvsim::acx::GetCurrentPacket(capture, &current), STATUS_SUCCESS) << "answers in every state";

    // Four counted capture-packet queries, one for each query() call, including the refused ones.
    EXPECT_EQ(context->Statistics.CapturePacketQueries, 4u);
    EXPECT_EQ(context->Statistics.PresentationQueries, 1u);
    EXPECT_EQ(context->Statistics.PositionQueries, 7u);
    // Capture streams do not register the render-packet callback, and render streams do not
    // register the capture-packet one.
    EXPECT_FALSE(cvsim::acx::HasCallback(capture, cvsim::acx::StreamCallback::SetRenderPacket));
    ACXSTREAM render = OpenRender();
    EXPECT_FALSE(cvsim::acx::HasCallback(render, cvsim::acx::StreamCallback::GetCapturePacket));
}

TEST_F(PositionsTest, LatencyAndDrmRights) {
    struct LatencyRow {
        StreamFormat Format;
        ULONG Delay;
    };
    for (LatencyRow row : {LatencyRow{Stereo16At48k, 10000}, LatencyRow{Stereo16At24k, 30000},
                           LatencyRow{MonoFloatAt16k, 30000}}) {
        ACXSTREAM stream = OpenCapture(row.Format);
        ULONG fifo = 1;
        ULONG delay = 0;
        ASSERT_EQ(cvsim::acx::GetHwLatency(stream, &fifo, &delay), STATUS_SUCCESS);
        // The FIFO value is always reported as 0. Only the delay depends on the format.
        EXPECT_EQ(fifo, 0u);
        EXPECT_EQ(delay, row.Delay) << row.Format.SampleRate;
        Close(stream);
    }

    struct DrmRow {
        const char* Name;
        bool Given;
        ACXDRMRIGHTS Rights;
        NTSTATUS Expected;
    };
    // The braces fill copy protection, the reserved member and digital output disable, in that
    // order. Only the two real restrictions are refused, and a set reserved member alone is
    // accepted.
    const DrmRow rows[] = {
        {"no rights", false, {}, STATUS_SUCCESS},
        {"no restrictions", true, {0, 0, 0}, STATUS_SUCCESS},
        {"only the reserved member", true, {0, 1, 0}, STATUS_SUCCESS},
        {"copy protection", true, {1, 0, 0}, STATUS_NOT_SUPPORTED},
        {"digital output disabled", true, {0, 0, 1}, STATUS_NOT_SUPPORTED},
    };
    ACXSTREAM render = OpenRender();
    for (const DrmRow& row : rows) {
        // A local copy, so the call gets a pointer to its own rights rather than into the constant
        // table.
        ACXDRMRIGHTS rights = row.Rights;
        EXPECT_EQ(cvsim::acx::AssignDrmContentId(render, 7, row.Given ? &rights : nullptr), row.Expected)
            << row.Name;
    }
}

} // namespace
} // namespace streamtest
