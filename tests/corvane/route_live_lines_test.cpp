// The live lines count what the verdict counts. A route runs in virtual time with the engine timer
// made late on two callbacks (one long enough that the driver skips ms, one that it catches up);
// the last live lines, drawn once the streams stopped, must show the JSON verdict's frames lost
// per stream and the engine's late callbacks and skipped ms, and those must be what the lateness
// made: 11 ms late is 12 ms due, of which the engine catches up 4 and skips 8.
#include "corvane_runner.h"
#include "route.h"

#include <cvsim/system.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

constexpr LONGLONG CountsPerMs = 10000; // the simulation's 10 MHz counter
constexpr int ExitAudioLost = 1;        // as the README documents it

struct LiveFigures {
    uint64_t LateCallbacks = 0;
    uint64_t SkippedMs = 0;
    std::vector<std::pair<uint64_t, uint64_t>> Streams; // frames, lost; the input first
};

// The last block of live lines as a terminal would show it: a cursor-up starts the block over.
std::optional<LiveFigures> LastLiveLines(const std::string& output) {
    std::string text = std::regex_replace(output, std::regex("\033\\[[0-9]*A"), "\n");
    text = std::regex_replace(text, std::regex("\r|\033\\[K"), "");
    const size_t head = text.rfind("routing ");
    if (head == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream lines(text.substr(head));
    std::string line;
    std::getline(lines, line);
    std::smatch match;
    if (!std::regex_search(line, match,
                           std::regex("engine timer late ([0-9]+) times, ([0-9]+) ms skipped"))) {
        return std::nullopt;
    }
    LiveFigures figures{std::stoull(match[1]), std::stoull(match[2]), {}};
    while (std::getline(lines, line)) {
        if (std::regex_search(line, match, std::regex("([0-9]+) frames +([0-9]+) lost"))) {
            figures.Streams.emplace_back(std::stoull(match[1]), std::stoull(match[2]));
        }
    }
    return figures;
}

std::vector<uint8_t> ToneFrames(uint64_t frames) {
    std::vector<uint8_t> bytes(frames * 4);
    for (uint64_t i = 0; i < frames; ++i) {
        const auto value =
            static_cast<int16_t>(12000 * std::cos(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
        for (int channel = 0; channel < 2; ++channel) {
            bytes[i * 4 + channel * 2] = static_cast<uint8_t>(value);
            bytes[i * 4 + channel * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        }
    }
    return bytes;
}

TEST(RouteLiveLines, TheLastLinesShowTheVerdictsFigures) {
    corvanetest::ScratchFolder folder;
    const ClientFormat input = {48000, 2, SampleKind::Pcm16};
    corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), input,
                            ToneFrames(48000));
    std::FILE* live = std::tmpfile();
    ASSERT_NE(live, nullptr);

    corvane::RouteOptions options;
    options.Play = (folder / "in.wav").string();
    options.Records = {(folder / "a.wav").string(), (folder / "b.wav:16k").string()};
    options.JsonFile = (folder / "report.json").string();
    options.Quiet = true;
    options.LiveLinesTo = live;
    struct Late {
        uint64_t AfterRenderRuns; // engine timer firings
        uint64_t LateMs;
    };
    const Late lateness[] = {{40, 11}, {120, 2}};
    options.RenderRunning = [&lateness] {
        const std::vector<cvsim::TimerFiringRecord> firings = cvsim::Clock::TimerFirings();
        ASSERT_FALSE(firings.empty());
        for (const Late& late : lateness) {
            cvsim::Clock::InjectLateness(firings.back().Timer, firings.back().Index + late.AfterRenderRuns,
                                         static_cast<LONGLONG>(late.LateMs) * CountsPerMs);
        }
    };
    EXPECT_EQ(corvane::RunRoute(options), ExitAudioLost);

    std::string output(static_cast<size_t>(std::ftell(live)), '\0');
    std::rewind(live);
    ASSERT_EQ(std::fread(output.data(), 1, output.size(), live), output.size());
    std::fclose(live);
    const std::optional<LiveFigures> shown = LastLiveLines(output);
    ASSERT_TRUE(shown) << output;
    const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));

    EXPECT_EQ(shown->LateCallbacks, 2u);
    EXPECT_EQ(shown->SkippedMs, 8u);
    EXPECT_EQ(shown->LateCallbacks, report["engine"]["late_callbacks"].get<uint64_t>());
    EXPECT_EQ(shown->SkippedMs, report["engine"]["skipped_ms"].get<uint64_t>());
    ASSERT_EQ(shown->Streams.size(), 3u) << output;
    EXPECT_EQ(shown->Streams[0].first, report["input"]["frames_played"].get<uint64_t>());
    EXPECT_EQ(shown->Streams[0].second, report["input"]["lost_frames"].get<uint64_t>());
    const uint32_t rates[] = {48000, 16000};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(report["recordings"][i]["path"].get<std::string>());
        const nlohmann::json& recording = report["recordings"][i];
        EXPECT_EQ(shown->Streams[i + 1].first, recording["frames_written"].get<uint64_t>());
        EXPECT_EQ(shown->Streams[i + 1].second, recording["lost_frames"].get<uint64_t>());
        // At least the 8 skipped ms are lost from every recording.
        EXPECT_GE(shown->Streams[i + 1].second, 8u * rates[i] / 1000);
        EXPECT_FALSE(recording["complete"].get<bool>());
    }
    EXPECT_GE(shown->Streams[0].second, 8u * 48);
}

} // namespace
