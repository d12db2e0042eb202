// The demo as a user runs it: its JSON against the fields docs/corvane-json.md documents, its
// files as they are left in --out, and the refusals it shares with route.
#include "corvane_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;
using cvhost::ClientFormat;
using cvhost::SampleKind;
using namespace corvanetest::documented_exit;

std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

nlohmann::json ReadJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

// The demo plays 500 Hz left and 1250 Hz right at half of full scale (-6 dBFS) and records four
// formats; a mono recording hears the average of the two channels, so each tone at a quarter.
TEST(Demo, TheJsonCarriesEveryDocumentedFieldAndTheTonesArriveAtTheirLevels) {
    ScratchFolder folder;
    const corvanetest::RunResult run =
        RunCorvane({"demo", "--seconds", "0.5", "--out", "files", "--json", "demo.json"}, folder.Path());
    ASSERT_EQ(run.ExitCode, ExitClean) << run.Out << run.Err;
    const nlohmann::json report = ReadJson(folder / "demo.json");
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["schema"], "corvane-demo/1");
    EXPECT_EQ(report["build"], "CorvaneLineA");
    EXPECT_EQ(report["time"], "virtual");
    EXPECT_EQ(report["seconds"], 0.5);
    EXPECT_EQ(report["input"]["format"], (nlohmann::json{{"rate", 48000}, {"channels", 2}, {"type", "s16"}}));
    EXPECT_EQ(report["pass"], true);
    EXPECT_EQ(report["max_lost_frames"], 0);
    EXPECT_EQ(report["route"]["schema"], "corvane-route/1");
    EXPECT_EQ(report["driver"]["trace_errors"], 0);
    EXPECT_EQ(report["driver"]["trace_mismatched"], 0);
    EXPECT_EQ(report["driver"]["trace_provider_removed"], true);
    EXPECT_TRUE(report["driver"]["verifier_violations"].empty());
    EXPECT_GT(report["driver"]["trace_events"].get<uint64_t>(), 0u);

    const struct {
        ClientFormat Format;
        const char* Type;
        const char* Mode;
    } plan[] = {
        {{48000, 2, SampleKind::Float32}, "f32", "default"},
        {{24000, 2, SampleKind::Pcm24}, "s24", "raw"},
        {{16000, 1, SampleKind::Pcm16}, "s16", "communications"},
        {{24000, 1, SampleKind::Pcm32}, "s32", "default"},
    };
    const nlohmann::json& recordings = report["recordings"];
    ASSERT_EQ(recordings.size(), std::size(plan));
    for (size_t i = 0; i < std::size(plan); ++i) {
        SCOPED_TRACE("recording " + std::to_string(i + 1));
        const nlohmann::json& r = recordings[i];
        EXPECT_EQ(r["mode"], plan[i].Mode);
        EXPECT_EQ(r["format"], (nlohmann::json{{"rate", plan[i].Format.SampleRate},
                                               {"channels", plan[i].Format.Channels},
                                               {"type", plan[i].Type}}));
        EXPECT_EQ(r["heard"], true);
        // 0.5 s of sound less 20 ms at each edge: four whole blocks of 100 ms.
        EXPECT_EQ(r["blocks"], 4);
        EXPECT_EQ(r["clean_blocks"], 4);
        EXPECT_EQ(r["problem"], "");
        const std::string file = "capture" + std::to_string(i + 1) + ".wav";
        EXPECT_EQ(r["path"], (std::filesystem::path("files") / file).string());
        const corvanetest::AudioData audio = corvanetest::ReadAudio(folder / "files" / file);
        EXPECT_EQ(audio.Format, plan[i].Format);
        EXPECT_EQ(r["frames"], audio.Frames);
        EXPECT_EQ(audio.Frames, report["route"]["recordings"][i]["frames_written"].get<uint64_t>());

        const nlohmann::json& channels = r["channels"];
        ASSERT_EQ(channels.size(), plan[i].Format.Channels);
        for (size_t c = 0; c < channels.size(); ++c) {
            const bool mono = channels.size() == 1;
            const double want[2] = {mono ? 0.25 : c == 0 ? 0.5 : 0.0, mono ? 0.25 : c == 0 ? 0.0 : 0.5};
            EXPECT_EQ(channels[c]["channel"], mono ? "mono" : c == 0 ? "left" : "right");
            ASSERT_EQ(channels[c]["tones"].size(), 2u);
            EXPECT_EQ(channels[c]["tones"][0]["frequency_hz"], 500.0);
            EXPECT_EQ(channels[c]["tones"][1]["frequency_hz"], 1250.0);
            for (size_t k = 0; k < 2; ++k) {
                EXPECT_NEAR(channels[c]["tones"][k]["amplitude"].get<double>(), want[k], 0.001)
                    << "tone " << k;
                EXPECT_EQ(channels[c]["tones"][k]["expected_amplitude"].get<double>(), want[k]);
            }
            EXPECT_GT(channels[c]["worst_snr_db"].get<double>(), 80.0);
        }
    }
    // The demo's own files and route's, nothing half-written.
    EXPECT_EQ(Names(folder / "files"),
              (std::vector<std::string>{"capture1.wav", "capture2.wav", "capture3.wav", "capture4.wav",
                                        "demo.trace", "route.json", "tones.wav"}));
}

// What a second demo into the same folder, or a JSON on standard output, does.
TEST(Demo, ExistingFilesAreKeptUnlessReplacedAndJsonOnStandardOutputIsAlone) {
    ScratchFolder folder;
    ASSERT_EQ(RunCorvane({"demo", "--seconds", "0.2", "--out", "files", "-q"}, folder.Path()).ExitCode,
              ExitClean);
    const auto tonesWritten = std::filesystem::last_write_time(folder / "files" / "tones.wav");

    const corvanetest::RunResult again =
        RunCorvane({"demo", "--seconds", "0.2", "--out", "files"}, folder.Path());
    EXPECT_EQ(again.ExitCode, ExitFileError) << again.Out << again.Err;
    EXPECT_NE(again.Err.find("-y/--overwrite"), std::string::npos) << again.Err;
    EXPECT_EQ(std::filesystem::last_write_time(folder / "files" / "tones.wav"), tonesWritten);

    EXPECT_EQ(RunCorvane({"demo", "--seconds", "0.2", "--out", "files", "-y", "-q"}, folder.Path()).ExitCode,
              ExitClean);

    const corvanetest::RunResult json =
        RunCorvane({"demo", "--seconds", "0.2", "--json", "-"}, folder.Path());
    ASSERT_EQ(json.ExitCode, ExitClean) << json.Err;
    const nlohmann::json parsed = nlohmann::json::parse(json.Out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json.Out;
    EXPECT_EQ(parsed["schema"], "corvane-demo/1");
    // Without --out the recordings lived in a temporary folder, which is gone.
    EXPECT_TRUE(parsed["recordings"][0]["path"].is_null());
}

// A signal (the terminal closed, or a termination request) finishes the recordings as route does:
// the demo says so, whole files stay under their names, no temporary file, exit 130. The signal
// comes once the first recording is being written, so the streams surely run however slowly the
// demo started.
TEST(Demo, ASignalLeavesFinishedRecordingsAndNoTemporaryFile) {
    for (const int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(::testing::Message() << "signal " << signal);
        ScratchFolder folder;
        corvanetest::RunOptions options;
        options.InterruptRecording = "capture1.wav";
        options.InterruptAfterBytes = 64 * 1024;
        options.Signal = signal;
        const corvanetest::RunResult run =
            RunCorvane({"demo", "--realtime", "--seconds", "60", "--out", ".", "--json", "demo.json"},
                       folder.Path(), options);
        EXPECT_EQ(run.ExitCode, ExitInterrupted) << run.Out << run.Err;
        EXPECT_NE(run.Out.find("INTERRUPTED"), std::string::npos) << run.Out;
        const nlohmann::json report = ReadJson(folder / "demo.json");
        ASSERT_FALSE(report.is_discarded());
        EXPECT_EQ(report["interrupted"], true);
        EXPECT_EQ(report["pass"], false);
        EXPECT_EQ(report["route"]["interrupted"], true);
        EXPECT_EQ(Names(folder.Path()),
                  (std::vector<std::string>{"capture1.wav", "capture2.wav", "capture3.wav", "capture4.wav",
                                            "demo.json", "demo.trace", "route.json", "tones.wav"}));
        // Each is a whole file, with what was recorded until the signal.
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "capture" + std::to_string(i) + ".wav";
            EXPECT_EQ(corvanetest::ReadAudio(folder / name).Frames,
                      report["route"]["recordings"][i - 1]["frames_written"].get<uint64_t>())
                << name;
        }
    }
}

} // namespace
