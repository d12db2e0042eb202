// Glitch ranges of a recording in virtual time: the engine timer is made late on chosen callbacks,
// the driver traces each late tick, and the route's glitch list must put the skipped ms exactly
// where the recording has its holes (found in the audio itself), and mark only the skip as a loss.
#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "trace_report.h"
#include "report/driver_statistics.h"
#include "route_glitches.h"

#include "client_setup.h"

#include <cvsim/trace.h>

#include <gtest/gtest.h>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

constexpr ClientFormat Mono48k = {48000, 1, SampleKind::Pcm16};
constexpr LONGLONG CountsPerMs = 10000; // the simulation's 10 MHz counter

struct LateCallback {
    uint64_t AfterRenderStartMs; // the engine timer firing this many ms after the render stream ran
    uint64_t LateMs;
    uint64_t SkippedMs; // LateMs + 1 are due; the engine drops all but the four it catches up
};

TEST(RouteGlitches, SkippedMsAreListedWhereTheRecordingHasItsHole) {
    const LateCallback lateCallbacks[] = {{40, 11, 8}, {120, 2, 0}};
    cvsim::System system;
    cvsim::trace::Session session(cvreport::CatalogueClassifier());
    ASSERT_TRUE(session.Enable(CvBuildIdentities[0].TraceControlGuid, 0x3, TRACE_LEVEL_INFORMATION));
    std::unique_ptr<cvhost::CableDriver> cable;
    ASSERT_EQ(cvhost::CableDriver::LoadFile(system, cvhost::CableModulePath("A"), {}, &cable),
              STATUS_SUCCESS);
    ASSERT_EQ(cable->Start(), STATUS_SUCCESS);
    cvhost::ClientOptions options;
    options.Format = Mono48k;
    options.PeriodMs = 1;
    auto player =
        corvanetest::OpenPrepared(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeRender), options);
    auto recorder =
        corvanetest::OpenPrepared(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeCapture), options);
    ASSERT_TRUE(player && recorder);
    // A constant level: at 48 kHz nothing converts it, so a silent frame in the recording can only
    // be one the engine skipped.
    player->SetSource([](uint8_t* out, size_t bytes) {
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            out[i] = 0x00;
            out[i + 1] = 0x10;
        }
        return bytes;
    });
    cvhost::AudioEngine engine;
    engine.Add(recorder.get());
    engine.Add(player.get());
    ASSERT_EQ(recorder->Run(), STATUS_SUCCESS);
    engine.RunFor(20);
    const std::pair<uint64_t, uint64_t> start = recorder->Position().value();
    ASSERT_EQ(player->Run(), STATUS_SUCCESS);

    const std::vector<cvsim::TimerFiringRecord> firings = cvsim::Clock::TimerFirings();
    ASSERT_FALSE(firings.empty());
    const WDFTIMER timer = firings.back().Timer;
    for (const LateCallback& late : lateCallbacks) {
        cvsim::Clock::InjectLateness(timer, firings.back().Index + late.AfterRenderStartMs,
                                     static_cast<LONGLONG>(late.LateMs) * CountsPerMs);
    }
    engine.RunFor(200);
    (void)player->Pause();
    (void)recorder->Pause();

    const cvreport::TraceDigest digest = cvreport::DigestTrace(session.Events());
    // The driver's EngineTickLate events: how many ms were due, how late, how many were skipped.
    ASSERT_EQ(digest.LateTicks.size(), std::size(lateCallbacks));
    for (size_t i = 0; i < std::size(lateCallbacks); ++i) {
        EXPECT_EQ(digest.LateTicks[i].MsDue, lateCallbacks[i].LateMs + 1);
        EXPECT_EQ(digest.LateTicks[i].LateQpc, lateCallbacks[i].LateMs * CountsPerMs);
        EXPECT_EQ(digest.LateTicks[i].SkippedMs, lateCallbacks[i].SkippedMs);
    }
    const std::vector<corvane::Glitch> glitches =
        corvane::RecordingGlitches(digest, {start.second, Mono48k.SampleRate, 0}, {}, 0);
    ASSERT_EQ(glitches.size(), std::size(lateCallbacks));

    // The holes, found in the audio: runs of silent frames after the first 5 ms (until the render
    // stream's first packet arrives the capture hears silence too).
    const std::vector<uint8_t> recorded = recorder->Recorded();
    std::vector<cvmedia::FrameRange> holes;
    for (uint64_t frame = start.first + 48 * 5; frame * 2 + 1 < recorded.size(); ++frame) {
        if (recorded[frame * 2] != 0 || recorded[frame * 2 + 1] != 0) {
            continue;
        }
        const uint64_t at = frame - start.first;
        if (!holes.empty() && holes.back().First + holes.back().Frames == at) {
            holes.back().Frames += 1;
        } else {
            holes.push_back({at, 1});
        }
    }
    // With one-ms packets even the ms caught up come too late for the player's packets, so each
    // late callback leaves a hole of every ms it was due for, and the list names each one exactly.
    ASSERT_EQ(holes.size(), std::size(lateCallbacks));
    for (size_t i = 0; i < holes.size(); ++i) {
        SCOPED_TRACE(glitches[i].Cause);
        EXPECT_EQ(glitches[i].FirstFrame, holes[i].First);
        EXPECT_EQ(glitches[i].Frames, holes[i].Frames);
        EXPECT_EQ(glitches[i].Frames, 48 * (lateCallbacks[i].LateMs + 1));
        EXPECT_DOUBLE_EQ(glitches[i].StartMs, static_cast<double>(holes[i].First) / 48);
        EXPECT_EQ(glitches[i].Loss, lateCallbacks[i].SkippedMs > 0);
        const std::string skipped = std::to_string(lateCallbacks[i].SkippedMs) + " ms skipped";
        EXPECT_EQ(glitches[i].Cause.find(skipped) != std::string::npos, lateCallbacks[i].SkippedMs > 0);
        EXPECT_NE(glitches[i].Cause.find(std::to_string(lateCallbacks[i].LateMs) + ".0 ms late"),
                  std::string::npos);
    }
    // The second callback came 80 firings later; the first had done the work of 12 ms in one.
    EXPECT_EQ(glitches[1].FirstFrame - glitches[0].FirstFrame,
              48 * (lateCallbacks[1].AfterRenderStartMs - lateCallbacks[0].AfterRenderStartMs +
                    lateCallbacks[0].LateMs));

    for (cvhost::AudioClient* client : {recorder.get(), player.get()}) {
        engine.Remove(client);
        client->Close();
    }
}

} // namespace
