// Ctrl-C during a real-time route: the streams stop, every recording is finished as a complete,
// readable file holding what was captured, and the partial report says so.
#include "corvane_runner.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

TEST(RouteInterrupt, CtrlCLeavesCompleteFilesAndAPartialReport) {
    corvanetest::ScratchFolder folder;
    const ClientFormat input = {16000, 1, SampleKind::Pcm16};
    const size_t inputFrames = 60 * 16000; // far longer than the test waits
    corvanetest::WriteAudio(folder / "long.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), input,
                            cabletest::TestSignal(input, inputFrames, 2));
    corvanetest::RunOptions options;
    options.InterruptRecording = "a.wav";
    options.InterruptAfterBytes = 16000; // a quarter of a second at 48 kHz mono 16-bit
    const corvanetest::RunResult result =
        corvanetest::RunCorvane({"route", "--realtime", "--play", "long.wav", "--record", "a.wav:48000:1:s16",
                                 "--record", "b.flac:16000:2:s24", "--json", "report.json"},
                                folder.Path(), options);
    EXPECT_EQ(result.ExitCode, 130) << result.Out << result.Err;
    EXPECT_NE(result.Out.find("INTERRUPTED"), std::string::npos) << result.Out;

    const std::vector<std::string> entries = {"a.wav", "b.flac", "long.wav", "report.json"};
    EXPECT_EQ(folder.Entries(), entries) << "temporary files left behind";
    const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));
    EXPECT_TRUE(report["interrupted"].get<bool>());
    EXPECT_FALSE(report["pass"].get<bool>());
    const uint64_t played = report["input"]["frames_played"].get<uint64_t>();
    EXPECT_GT(played, 0u);
    EXPECT_LT(played, inputFrames);
    for (size_t i = 0; i < 2; ++i) {
        const auto& recording = report["recordings"][i];
        const corvanetest::AudioData audio =
            corvanetest::ReadAudio(folder / recording["path"].get<std::string>());
        EXPECT_EQ(audio.Frames, recording["frames_written"].get<uint64_t>());
        EXPECT_GT(audio.Frames, 0u);
    }
}

} // namespace
