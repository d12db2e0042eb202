// The live lines count what the verdict counts. A route runs in virtual time with the engine timer
// made late on chosen callbacks (11 ms late is 12 ms due, of which the engine catches up 4 and
// skips 8; 2 ms late it catches up); the last live lines, drawn once the streams stopped, must show
// the JSON verdict's frames lost per stream and the engine's late callbacks and skipped ms, and
// those must be what the lateness made. A skip while only the captures run, before the render
// stream starts, loses nothing the recordings hold: no false alarm.
#include "corvane_runner.h"
#include "route.h"

#include <cvsim/system.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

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

// The number that ends just before `at` in `line`.
std::optional<uint64_t> NumberBefore(const std::string& line, size_t at) {
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) {
        --begin;
    }
    if (begin == at) {
        return std::nullopt;
    }
    return std::stoull(line.substr(begin, at - begin));
}

// The last block of live lines as a terminal would show it: a cursor-up starts the block over.
// (Parsed by hand: GCC 12 warns inside <regex> at the sanitizer builds' -O1.)
std::optional<LiveFigures> LastLiveLines(const std::string& output) {
    std::string text;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\033' && i + 1 < output.size() && output[i + 1] == '[') {
            size_t j = i + 2;
            while (j < output.size() && std::isdigit(static_cast<unsigned char>(output[j]))) {
                ++j;
            }
            if (j < output.size() && output[j] == 'A') {
                text += '\n';
            }
            i = j;
        } else if (output[i] != '\r') {
            text += output[i];
        }
    }
    const size_t head = text.rfind("routing ");
    if (head == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream lines(text.substr(head));
    std::string line;
    std::getline(lines, line);
    const size_t times = line.find(" times, ");
    const size_t skipped = line.find(" ms skipped");
    if (times == std::string::npos || skipped == std::string::npos || !NumberBefore(line, times) ||
        !NumberBefore(line, skipped)) {
        return std::nullopt;
    }
    LiveFigures figures{*NumberBefore(line, times), *NumberBefore(line, skipped), {}};
    while (std::getline(lines, line)) {
        const size_t frames = line.find(" frames ");
        const size_t lost = line.rfind(" lost");
        if (frames != std::string::npos && lost != std::string::npos && NumberBefore(line, frames) &&
            NumberBefore(line, lost)) {
            figures.Streams.emplace_back(*NumberBefore(line, frames), *NumberBefore(line, lost));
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

struct Late {
    uint64_t AfterStage; // engine timer firings
    uint64_t LateMs;
};

struct LiveCase {
    const char* Name;
    corvane::RouteStage Stage; // where the firings are counted from
    std::vector<Late> Lateness;
    uint64_t LateCallbacks;
    uint64_t SkippedMs;
    bool SkipsHurtTheRecordings;
};

TEST(RouteLiveLines, TheLastLinesShowTheVerdictsFigures) {
    const LiveCase cases[] = {
        {"while the render stream plays",
         corvane::RouteStage::RenderRunning,
         {{40, 11}, {120, 2}},
         2,
         8,
         true},
        {"before the render stream runs", corvane::RouteStage::CapturesRunning, {{20, 11}}, 1, 8, false},
    };
    const uint32_t rates[] = {48000, 16000};
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.Name);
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
        options.AtStage = [&c](corvane::RouteStage stage) {
            if (stage != c.Stage) {
                return;
            }
            const std::vector<cvsim::TimerStartRecord> starts = cvsim::Clock::TimerStarts();
            ASSERT_FALSE(starts.empty());
            const WDFTIMER timer = starts.back().Timer;
            const std::vector<cvsim::TimerFiringRecord> firings = cvsim::Clock::TimerFirings(timer);
            const uint64_t fired = firings.empty() ? 0 : firings.back().Index;
            for (const Late& late : c.Lateness) {
                cvsim::Clock::InjectLateness(timer, fired + late.AfterStage,
                                             static_cast<LONGLONG>(late.LateMs) * CountsPerMs);
            }
        };
        const int exitCode = corvane::RunRoute(options);
        EXPECT_EQ(exitCode, c.SkipsHurtTheRecordings ? ExitAudioLost : 0);

        std::string output(static_cast<size_t>(std::ftell(live)), '\0');
        std::rewind(live);
        ASSERT_EQ(std::fread(output.data(), 1, output.size(), live), output.size());
        std::fclose(live);
        const std::optional<LiveFigures> shown = LastLiveLines(output);
        ASSERT_TRUE(shown) << output;
        const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));

        EXPECT_EQ(shown->LateCallbacks, c.LateCallbacks);
        EXPECT_EQ(shown->SkippedMs, c.SkippedMs);
        EXPECT_EQ(shown->LateCallbacks, report["engine"]["late_callbacks"].get<uint64_t>());
        EXPECT_EQ(shown->SkippedMs, report["engine"]["skipped_ms"].get<uint64_t>());
        ASSERT_EQ(shown->Streams.size(), 3u) << output;
        EXPECT_EQ(shown->Streams[0].first, report["input"]["frames_played"].get<uint64_t>());
        EXPECT_EQ(shown->Streams[0].second, report["input"]["lost_frames"].get<uint64_t>());
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(report["recordings"][i]["path"].get<std::string>());
            const nlohmann::json& recording = report["recordings"][i];
            EXPECT_EQ(shown->Streams[i + 1].first, recording["frames_written"].get<uint64_t>());
            EXPECT_EQ(shown->Streams[i + 1].second, recording["lost_frames"].get<uint64_t>());
            const uint64_t skippedFrames = c.SkippedMs * rates[i] / 1000;
            if (c.SkipsHurtTheRecordings) {
                EXPECT_GE(shown->Streams[i + 1].second, skippedFrames);
                EXPECT_FALSE(recording["complete"].get<bool>());
                continue;
            }
            EXPECT_EQ(shown->Streams[i + 1].second, 0u);
            EXPECT_TRUE(recording["clean"].get<bool>()) << recording["counters"].dump();
            // The driver's own count stays in the report, marked as no loss of the file's.
            const nlohmann::json& counters = recording["counters"];
            const auto skipped =
                std::find_if(counters.begin(), counters.end(),
                             [](const nlohmann::json& line) { return line["name"] == "SkippedFrames"; });
            ASSERT_NE(skipped, counters.end());
            EXPECT_EQ((*skipped)["value"].get<uint64_t>(), skippedFrames);
            EXPECT_FALSE((*skipped)["loss"].get<bool>());
        }
        if (c.SkipsHurtTheRecordings) {
            EXPECT_GE(shown->Streams[0].second, c.SkippedMs * 48);
        } else {
            EXPECT_EQ(shown->Streams[0].second, 0u);
        }
    }
}

} // namespace
