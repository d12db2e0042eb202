// --align: an impulse through the cable comes back at its input position, to the fraction of a
// frame the report says remains. Where the impulse lands is measured from the recording itself:
// the chain is linear phase and band-limited, so the centroid of its response is the delay.
#include "corvane_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

using namespace corvanetest::documented_exit;

// The recording's centroid (sum of n * x[n] over sum of x[n]) and its loudest frame.
std::pair<double, uint64_t> Centroid(const corvanetest::AudioData& audio) {
    double weighted = 0;
    double sum = 0;
    uint64_t loudest = 0;
    double peak = 0;
    for (uint64_t frame = 0; frame < audio.Frames; ++frame) {
        const double x = cvhost::DecodeSampleValue(audio.Bytes.data() + frame * audio.Format.BlockAlign(),
                                                   audio.Format.Kind);
        weighted += static_cast<double>(frame) * x;
        sum += x;
        if (std::fabs(x) > peak) {
            peak = std::fabs(x);
            loudest = frame;
        }
    }
    return {weighted / sum, loudest};
}

TEST(RouteAlign, AnImpulseComesBackAtItsInputPosition) {
    struct Case {
        uint32_t RenderRate;
        uint32_t CaptureRate;
        uint64_t Trimmed; // whole frames of delay --align takes out
        double Remains;   // the fraction of a frame it cannot
        const char* Says; // how the report puts it
    };
    // The delays in CableFrames of the converters' design: 96 through an interpolator, 96 - (M - 1)
    // through a decimator of factor M. At equal rates only 48 kHz is whole.
    const Case cases[] = {
        {48000, 48000, 0, 0.0, "delay through the cable: 0 frames"},
        {16000, 16000, 63, 1.0 / 3, "--align trimmed 63 frames, 1/3 frame remains"},
        {24000, 24000, 95, 0.5, "--align trimmed 95 frames, 1/2 frame remains"},
        {16000, 48000, 96, 0.0, "--align trimmed 96 frames, none remains"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.RenderRate) + " -> " + std::to_string(c.CaptureRate));
        corvanetest::ScratchFolder folder;
        const ClientFormat input = {c.RenderRate, 1, SampleKind::Float32};
        const uint64_t inputFrames = c.RenderRate / 4;
        const uint64_t impulseAt = inputFrames / 2;
        std::vector<uint8_t> bytes(inputFrames * 4, 0);
        const float one = 0.5f;
        std::memcpy(bytes.data() + impulseAt * 4, &one, 4);
        corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Float32), input,
                                bytes);
        const std::string record = "out.wav:" + std::to_string(c.CaptureRate) + ":1:f32";
        const corvanetest::RunResult run = corvanetest::RunCorvane(
            {"route", "--play", "in.wav", "--record", record, "--align", "--json", "r.json"}, folder.Path());
        ASSERT_EQ(run.ExitCode, ExitClean) << run.Err;
        std::ifstream json(folder / "r.json");
        const nlohmann::json report = nlohmann::json::parse(json, nullptr, false);
        ASSERT_FALSE(report.is_discarded());
        const nlohmann::json& delay = report["recordings"][0]["delay"];
        EXPECT_EQ(delay["trimmed_frames"], c.Trimmed);
        EXPECT_NEAR(delay["remaining_frames"].get<double>(), c.Remains, 1e-9);
        // The report's own text (run again without --json - to read it).
        const corvanetest::RunResult text =
            corvanetest::RunCorvane({"route", "--play", "in.wav", "--record",
                                     "text.wav:" + std::to_string(c.CaptureRate) + ":1:f32", "--align"},
                                    folder.Path());
        EXPECT_NE(text.Out.find(c.Says), std::string::npos) << text.Out;

        const corvanetest::AudioData recorded = corvanetest::ReadAudio(folder / "out.wav");
        const auto [centroid, loudest] = Centroid(recorded);
        const double expected = static_cast<double>(impulseAt * c.CaptureRate / c.RenderRate);
        EXPECT_NEAR(centroid, expected + c.Remains, 0.01);
        if (c.Remains < 0.5) {
            EXPECT_EQ(loudest, impulseAt * c.CaptureRate / c.RenderRate);
        }
    }
}

} // namespace
