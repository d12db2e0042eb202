// Packet memory is shared with the driver without a lock: a capture client pre-empted between its
// copy of a packet and its check of the driver's packet clock, while the driver goes on writing,
// must count the copy as torn and keep it out of the recording; a pre-emption too short for the
// driver to reach the copied memory must not. The pre-emption is made exact in virtual time by
// advancing the clock at that very moment.
#include "cable_kit.h"
#include "client_plan.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using cvhost::AudioClient;
using cvhost::ClientFormat;
using cvhost::SampleKind;

struct TornCase {
    const char* Name;
    uint32_t PacketCount;
    uint64_t PreemptedMs;
    bool Torn;
    bool EngineLate = false; // the engine timer stays late through the stall: no tick runs in it
};

void PrintTo(const TornCase& row, std::ostream* out) {
    *out << row.Name;
}

class TornReads : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornReads, ACopyTheDriverMayHaveOverwrittenIsCountedAndDropped) {
    const TornCase& row = GetParam();
    cablekit::Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);
    const ClientFormat format{48000, 2, SampleKind::Pcm16};
    auto player = cabletest::OpenPrepared(*render, {format, 2, 100});
    auto recorder = cabletest::OpenPrepared(*capture, {format, row.PacketCount, 100});
    ASSERT_TRUE(player && recorder);
    player->SetSource(cvhost::ToneSource({{440, 0.5}, {660, 0.5}}, format, std::nullopt));
    cvhost::AudioEngine engine;
    engine.Add(player.get());
    engine.Add(recorder.get());
    ASSERT_EQ(recorder->Run(), STATUS_SUCCESS);
    ASSERT_EQ(player->Run(), STATUS_SUCCESS);
    engine.RunFor(60);

    // At the next copy the client stalls for PreemptedMs while the engine runs on. The first frame
    // of what it copied: a whole packet (two packets) or the frames since its last service (loop).
    bool armed = true;
    uint64_t copiedFrom = 0;
    recorder->SetCaptureCopyHook([&] {
        if (!armed) {
            return;
        }
        const uint64_t position = recorder->Position()->first;
        const uint64_t from = row.PacketCount == 2 ? position - recorder->FramesPerPacket() : position - 48;
        if (row.EngineLate && from / recorder->FramesPerPacket() != position / recorder->FramesPerPacket()) {
            return; // a copy across the loop's wrap: wait for one within the current wrap
        }
        armed = false;
        copiedFrom = from;
        if (row.EngineLate) {
            const WDFTIMER timer = cable.DeviceContext()->EngineTimer;
            const uint64_t nextFiring = cvsim::Clock::TimerFirings(timer).size() + 1;
            cvsim::Clock::InjectLateness(timer, nextFiring,
                                         static_cast<LONGLONG>(row.PreemptedMs + 1) *
                                             cvsim::Clock::Frequency() / 1000);
        }
        cvsim::Clock::AdvanceMs(row.PreemptedMs);
    });
    engine.RunFor(40);
    ASSERT_FALSE(armed);
    recorder->SetCaptureCopyHook({});
    engine.RunFor(20);

    const cvhost::ClientCounters counters = recorder->Counters();
    EXPECT_EQ(counters.CaptureTornReads, row.Torn ? 1u : 0u);
    const uint64_t copiedFrames = row.PacketCount == 2 ? recorder->FramesPerPacket() : 48;
    EXPECT_EQ(counters.CaptureTornFrames, row.Torn ? copiedFrames : 0u);
    const std::vector<uint8_t> recorded = recorder->Recorded();
    const uint32_t blockAlign = format.BlockAlign();
    ASSERT_GE(recorded.size(), (copiedFrom + copiedFrames) * blockAlign);
    const auto first = recorded.begin() + static_cast<ptrdiff_t>(copiedFrom * blockAlign);
    const auto zeros = std::count(first, first + static_cast<ptrdiff_t>(copiedFrames * blockAlign), 0);
    if (row.Torn) {
        EXPECT_EQ(static_cast<uint64_t>(zeros), copiedFrames * blockAlign) << "a torn copy became audio";
    } else {
        EXPECT_LT(static_cast<uint64_t>(zeros), copiedFrames * blockAlign / 10) << "good audio was dropped";
    }

    for (AudioClient* client : {player.get(), recorder.get()}) {
        engine.Remove(client);
        client->Close();
    }
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// Two 10 ms packets: the copied packet's buffer is written again once the driver begins the packet
// after next, 10 ms after the copy began. A loop buffer of one page (1024 frames, 21.3 ms): the
// oldest copied frame is overwritten 1024 frames after it, 976 frames (20.3 ms) after the copy.
// An engine more than 4 ms late may be about to skip, but a skip silences only frames of earlier
// wraps than the current one: a copy of the current wrap is good audio.
INSTANTIATE_TEST_SUITE_P(Cases, TornReads,
                         ::testing::Values(TornCase{"TwoPacketsStallShorterThanAPacket", 2, 9, false},
                                           TornCase{"TwoPacketsStallLongerThanAPacket", 2, 11, true},
                                           TornCase{"LoopStallShorterThanTheLoop", 1, 20, false},
                                           TornCase{"LoopStallLongerThanTheLoop", 1, 21, true},
                                           TornCase{"LoopCopyOfTheCurrentWrapWhileTheEngineIsLate", 1, 6,
                                                    false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
