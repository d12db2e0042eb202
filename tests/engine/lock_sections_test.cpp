// How often the engine takes StateLock. Each engine ms moves a stream in runs, and the lock is
// taken only where the packet clock needs it: a capture stream takes it once to begin a packet and
// once to complete one; the render stream once per run (a run ends at a packet end or the ms end)
// to begin its packet and find its end of stream, and once per completion. The callback adds three
// sections of its own (take the streams, record the ms processed, decide the re-arm) and one per
// ms to publish the positions. None of this may depend on how many frames the ms holds.
#include "engine_fixture.h"

#include <cvsim/system.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct LockCase {
    const char* Name;
    StreamFormat Render;
    std::vector<StreamFormat> Captures;
};

void PrintTo(const LockCase& lockCase, std::ostream* out) {
    *out << lockCase.Name;
}

// What the packet clock of one stream did in one engine ms, read from its record around it.
struct PacketClockState {
    ULONG Completed;
    BOOLEAN InProgress;
};

PacketClockState ClockOf(PCV_ADAPTIVE_STREAM stream) {
    return {stream->PacketsCompleted, stream->PacketInProgress};
}

// Delivers the render packets the client owes, as a client that is never late.
void KeepRenderFed(cvtest::EngineFixture& cable, PCV_ADAPTIVE_STREAM render,
                   const std::vector<uint8_t>& signal) {
    for (ULONG n = render->CurrentPacket; n != render->CurrentPacket + render->PacketCount; ++n) {
        const ULONG index = n % render->PacketCount;
        if (render->RenderPacketSet[index] && render->RenderPacketNumber[index] == n) {
            continue;
        }
        const size_t offset = (size_t)(n % 4) * render->PacketSize;
        ASSERT_EQ(cable.DeliverRenderPacket(render, n, {signal.data() + offset, render->PacketSize}),
                  STATUS_SUCCESS);
    }
}

class EngineLockSections : public testing::TestWithParam<LockCase> {};

TEST_P(EngineLockSections, EveryMsTakesStateLockOnlyForItsPacketEventsAndRuns) {
    const LockCase& lockCase = GetParam();
    cvtest::EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    std::vector<PCV_ADAPTIVE_STREAM> streams{cable.AddStream(0, lockCase.Render, 2, 10)};
    for (size_t k = 0; k < lockCase.Captures.size(); ++k) {
        // Packets of different lengths, so that packet ends fall anywhere in a ms.
        streams.push_back(cable.AddStream((ULONG)(1 + k), lockCase.Captures[k], 2, (ULONG)(3 + 4 * k)));
    }
    PCV_ADAPTIVE_STREAM render = streams[0];
    const ULONG renderFrames = 4 * render->PacketSize / cvtest::BlockAlignOf(lockCase.Render);
    const std::vector<uint8_t> signal = cvtest::TestSignal(lockCase.Render, renderFrames, 3);
    KeepRenderFed(cable, render, signal);
    for (PCV_ADAPTIVE_STREAM stream : streams) {
        cable.Run(stream);
    }

    ULONG64 mostInOneMs = 0;
    ULONG64 completions = 0;
    for (int ms = 0; ms < 400; ++ms) {
        KeepRenderFed(cable, render, signal);
        if (HasFatalFailure()) {
            return;
        }
        std::vector<PacketClockState> before;
        for (PCV_ADAPTIVE_STREAM stream : streams) {
            before.push_back(ClockOf(stream));
        }
        const ULONG64 engineMs = device->ProcessedMs;
        const ULONG64 callbacksBefore = device->TimerCallbacks;
        cvsim::SpinLockCount::Watch(&device->StateLock);
        cable.AdvanceMs(1);
        const ULONG64 taken = cvsim::SpinLockCount::Acquisitions();
        cvsim::SpinLockCount::Watch(nullptr);

        const ULONG64 callbacks = device->TimerCallbacks - callbacksBefore;
        const ULONG64 ticks = device->ProcessedMs - engineMs;
        ULONG64 expected = 3 * callbacks + ticks;
        ASSERT_LE(ticks, 1u) << "ms " << ms;
        for (size_t s = 0; s < streams.size() && ticks == 1; ++s) {
            if (streams[s]->StartMs > engineMs) {
                continue; // not in the engine yet
            }
            const PacketClockState after = ClockOf(streams[s]);
            const ULONG completed = after.Completed - before[s].Completed;
            ASSERT_LE(completed, 1u) << "ms " << ms << ": every packet is longer than a ms";
            completions += completed;
            if (s == 0) {
                // A second run when the packet completed before the ms's last frame.
                const ULONG runs = 1 + ((completed == 1 && after.InProgress) ? 1 : 0);
                expected += runs + completed;
            } else {
                const ULONG begun = completed + (after.InProgress ? 1 : 0) - (before[s].InProgress ? 1 : 0);
                expected += begun + completed;
            }
        }
        ASSERT_EQ(taken, expected) << "ms " << ms << " of " << lockCase.Name;
        mostInOneMs = std::max(mostInOneMs, taken);
    }
    // The run crossed packet ends in both directions, and no ms needed more than the fixed sections
    // plus two per stream and one more for the render stream's second run.
    EXPECT_GT(completions, 40u);
    EXPECT_LE(mostInOneMs, 4 + 2 * streams.size() + 1);
    EXPECT_EQ(render->Statistics.RenderFramesMissing, 0u);
}

std::string CaseName(const testing::TestParamInfo<LockCase>& info) {
    return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(FramesPerMs, EngineLockSections,
                         testing::Values(LockCase{"Render16kMonoPcm16",
                                                  {16000, 1, SampleTypePcm16},
                                                  {{16000, 1, SampleTypePcm16},
                                                   {48000, 2, SampleTypeFloat32}}},
                                         LockCase{"Render24kStereoFloat",
                                                  {24000, 2, SampleTypeFloat32},
                                                  {{24000, 2, SampleTypeFloat32},
                                                   {16000, 2, SampleTypePcm24},
                                                   {48000, 1, SampleTypePcm32},
                                                   {24000, 1, SampleTypePcm16}}},
                                         LockCase{"Render48kStereoPcm24",
                                                  {48000, 2, SampleTypePcm24},
                                                  {{48000, 2, SampleTypePcm24},
                                                   {48000, 2, SampleTypeFloat32},
                                                   {16000, 1, SampleTypeFloat32}}}),
                         CaseName);

} // namespace
