// A recording starts at the same frame in real time as in virtual time. In real time the render
// stream's run call lands inside an engine ms, and the engine takes the stream in at the next
// whole ms; a recording that began at the capture's position before the call opened with that ms
// of silence. Shown deterministically by putting the virtual clock inside an ms before the call,
// and end to end by the same short route run both ways, whose recordings must have their first
// frame with sound at the same index. Real time on a shared machine may lose audio: where the
// indices differ, the real-time run must have reported at least that much lost.
#include "corvane_runner.h"
#include "route.h"

#include <cvsim/system.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

std::optional<uint64_t> FirstFrameWithSound(const corvanetest::AudioData& audio) {
    const uint32_t blockAlign = audio.Format.BlockAlign();
    for (uint64_t frame = 0; frame < audio.Frames; ++frame) {
        for (uint32_t byte = 0; byte < blockAlign; ++byte) {
            if (audio.Bytes[frame * blockAlign + byte] != 0) {
                return frame;
            }
        }
    }
    return std::nullopt;
}

constexpr ClientFormat Input = {48000, 2, SampleKind::Pcm16};

// A cosine of `frames` frames: the very first frame has sound.
std::vector<uint8_t> Tone(uint64_t frames) {
    std::vector<uint8_t> tone(frames * Input.BlockAlign());
    for (uint64_t i = 0; i < frames; ++i) {
        const auto value =
            static_cast<int16_t>(16000 * std::cos(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
        for (uint32_t b = 0; b < Input.BlockAlign(); b += 2) {
            tone[i * Input.BlockAlign() + b] = static_cast<uint8_t>(value);
            tone[i * Input.BlockAlign() + b + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        }
    }
    return tone;
}

// At 48 kHz s16 the cable is bit-exact, so the copy must be the input itself from its first frame,
// wherever inside an engine ms the render stream was told to run.
TEST(RouteStart, ACopyStartsAtTheInputsFirstFrameWhereverTheRunCallLands) {
    const std::vector<uint8_t> tone = Tone(4800);
    for (const LONGLONG intoTheMs : {0, 1, 4000, 9999}) { // of the 10000 counts of an engine ms
        SCOPED_TRACE(intoTheMs);
        corvanetest::ScratchFolder folder;
        corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), Input,
                                tone);
        corvane::RouteOptions options;
        options.Play = (folder / "in.wav").string();
        options.Records = {(folder / "copy.wav").string()};
        options.Quiet = true;
        options.RenderAboutToRun = [intoTheMs] { cvsim::Clock::Advance(intoTheMs); };
        ASSERT_EQ(corvane::RunRoute(options), 0);
        const corvanetest::AudioData copy = corvanetest::ReadAudio(folder / "copy.wav");
        ASSERT_EQ(copy.Bytes.size(), tone.size());
        EXPECT_TRUE(copy.Bytes == tone) << "first sound at frame " << FirstFrameWithSound(copy).value_or(0);
    }
}

TEST(RouteStart, RealTimeRecordingsStartAtTheFrameVirtualTimeGives) {
    corvanetest::ScratchFolder folder;
    corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), Input,
                            Tone(48000 * 3 / 10));
    const std::vector<std::string> recordings = {"same.wav", "low.wav:16k:1", "mid.wav:24k"};
    for (const char* mode : {"--fast", "--realtime"}) {
        std::vector<std::string> args = {"route", "--play", "in.wav",
                                         mode,    "--json", std::string(mode + 2) + ".json"};
        for (const std::string& recording : recordings) {
            args.insert(args.end(), {"--record", std::string(mode + 2) + "-" + recording});
        }
        const corvanetest::RunResult result = corvanetest::RunCorvane(args, folder.Path());
        // Real time may lose audio to a late timer (exit 1); it must still finish its files.
        ASSERT_TRUE(result.ExitCode == 0 || (result.ExitCode == 1 && std::string(mode) == "--realtime"))
            << mode << " exit " << result.ExitCode << "\n"
            << result.Err << result.Out;
    }
    const nlohmann::json realTime = nlohmann::json::parse(std::ifstream(folder / "realtime.json"));
    for (size_t i = 0; i < recordings.size(); ++i) {
        const std::string name = recordings[i].substr(0, recordings[i].find(':'));
        SCOPED_TRACE(name);
        const std::optional<uint64_t> fast =
            FirstFrameWithSound(corvanetest::ReadAudio(folder / ("fast-" + name)));
        const std::optional<uint64_t> real =
            FirstFrameWithSound(corvanetest::ReadAudio(folder / ("realtime-" + name)));
        ASSERT_TRUE(fast && real);
        // Through the converters the first sound comes a few frames in, never ms later.
        EXPECT_LT(*fast, 8u);
        if (*real == *fast) {
            continue;
        }
        // Frames lost on the render side reach every recording, at its own rate.
        const nlohmann::json& recording = realTime["recordings"][i];
        const uint64_t rate = recording["format"]["rate"].get<uint64_t>();
        const uint64_t lost = recording["lost_frames"].get<uint64_t>() +
                              realTime["input"]["lost_frames"].get<uint64_t>() * rate / Input.SampleRate;
        const uint64_t difference = *real > *fast ? *real - *fast : *fast - *real;
        EXPECT_GE(lost, difference) << "virtual time's first sound at frame " << *fast << ", real time's at "
                                    << *real << ", with " << lost << " frames reported lost";
    }
}

} // namespace
