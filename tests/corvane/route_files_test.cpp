// Files through `corvane route`: every file type comes back unchanged at 48 kHz stereo 16-bit,
// converting recordings equal the reference conversion bit for bit, and an input that ends on a
// packet boundary or inside a packet loses nothing at the end.
#include "corvane_runner.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;
using cvhost::ClientFormat;
using cvhost::SampleKind;

// One packet holds 10 ms: 480 frames at 48 kHz.
constexpr size_t OnPacketBoundary = 4800;
constexpr size_t InsideAPacket = 4800 + 123;

struct FileCase {
    const char* Container; // wav, wavex, flac, aiff, raw
    const char* Extension;
    SampleKind Kind;
};

const FileCase FileCases[] = {
    {"wav", "wav", SampleKind::Pcm16},   {"wavex", "wav", SampleKind::Pcm16},
    {"flac", "flac", SampleKind::Pcm16}, {"aiff", "aiff", SampleKind::Pcm16},
    {"raw", "raw", SampleKind::Pcm16},   {"wav", "wav", SampleKind::Float32},
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RouteFiles, EveryFileTypeRoundTripsUnchanged) {
    for (const FileCase& file : FileCases) {
        for (const size_t frames : {OnPacketBoundary, InsideAPacket}) {
            const ClientFormat format = {48000, 2, file.Kind};
            SCOPED_TRACE(std::string(file.Container) + " " + cvhost::Describe(format) + ", " +
                         std::to_string(frames) + " frames");
            ScratchFolder folder;
            const std::string input = std::string("in.") + file.Extension;
            const std::string output = std::string("out.") + file.Extension;
            std::vector<uint8_t> signal = cabletest::TestSignal(format, frames, 11);
            if (file.Kind == SampleKind::Float32) {
                // The test signal's out-of-range float sample would be clipped on the way, rightly.
                const float inRange = 0.5f;
                std::memcpy(signal.data() + 5 * sizeof(float), &inRange, sizeof(float));
            }
            corvanetest::WriteAudio(folder / input, corvanetest::SndFormat(file.Container, file.Kind), format,
                                    signal);
            std::vector<std::string> args = {
                "route",
                "--play",
                input,
                "--record",
                output + ":48000:2:" + (file.Kind == SampleKind::Pcm16 ? "s16" : "f32"),
                "--json",
                "report.json"};
            if (std::string(file.Container) == "raw") {
                args.insert(args.begin() + 3, {"--as", "48000:2:s16"});
            }
            const corvanetest::RunResult result = RunCorvane(args, folder.Path());
            ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
            EXPECT_NE(result.Out.find("PASS"), std::string::npos);
            if (std::string(file.Container) == "raw") {
                EXPECT_EQ(ReadBytes(folder / output), signal);
            } else {
                const corvanetest::AudioData recorded = corvanetest::ReadAudio(folder / output);
                EXPECT_EQ(recorded.Format, format);
                EXPECT_EQ(recorded.Frames, frames);
                // 16-bit comes back as it went in; float goes through the cable's integer path, so it
                // comes back as the reference conversion makes it.
                EXPECT_TRUE(recorded.Bytes ==
                            (file.Kind == SampleKind::Pcm16
                                 ? signal
                                 : cabletest::ExpectedCapture(signal, format, format, frames)));
            }
        }
    }
}

// Each recording must hold exactly what the converters make of the input (the plain-form
// reference, apart from the driver), converter tail included, and nothing after the tail but
// silence: whether the input ends on a packet boundary or inside a packet, whether the streams have
// two packets or one, and with one-ms packets, which move the recording in steps fine enough that a
// drain ending a ms early shows; a 16 or 24 kHz input adds the render converter's flush (4 ms) to
// the capture converters' tail.
TEST(RouteFiles, ConvertingRecordingsEqualTheReferenceBitForBit) {
    const ClientFormat stereo48k = {48000, 2, SampleKind::Pcm16};
    const ClientFormat mono16k = {16000, 1, SampleKind::Pcm16};
    const ClientFormat stereo24k = {24000, 2, SampleKind::Pcm16};
    const struct {
        const char* Argument;
        ClientFormat Format;
    } recordings[] = {
        {"a.wav:16000:1:s16", {16000, 1, SampleKind::Pcm16}},
        {"b.wav:24000:2:f32", {24000, 2, SampleKind::Float32}},
        {"c.flac:48000:1:s24", {48000, 1, SampleKind::Pcm24}},
        {"d.aiff:16000:2:s32", {16000, 2, SampleKind::Pcm32}},
    };
    // Two packets end with the end-of-stream flag; one packet (a loop buffer) by playing silence.
    const struct {
        ClientFormat Render;
        size_t Frames;
        const char* Packets;
        const char* PeriodMs;
    } runs[] = {{stereo48k, OnPacketBoundary, "2", "10"}, {stereo48k, InsideAPacket, "2", "10"},
                {stereo48k, OnPacketBoundary, "1", "10"}, {stereo48k, InsideAPacket, "1", "10"},
                {stereo48k, InsideAPacket, "2", "1"},     {stereo48k, InsideAPacket, "1", "1"},
                {mono16k, 1600 + 41, "2", "1"},           {stereo24k, 2400 + 61, "2", "1"}};
    for (const auto& [render, frames, packets, periodMs] : runs) {
        SCOPED_TRACE(cvhost::Describe(render) + ", " + std::to_string(frames) + " input frames, " + packets +
                     " packets of " + periodMs + " ms");
        ScratchFolder folder;
        const std::vector<uint8_t> signal = cabletest::TestSignal(render, frames, 5);
        corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", render.Kind), render,
                                signal);
        std::vector<std::string> args = {"route", "--play",      "in.wav", "--packets",
                                         packets, "--period-ms", periodMs};
        for (const auto& recording : recordings) {
            args.insert(args.end(), {"--record", recording.Argument});
        }
        const corvanetest::RunResult result = RunCorvane(args, folder.Path());
        ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
        for (const auto& recording : recordings) {
            SCOPED_TRACE(recording.Argument);
            const std::string path =
                std::string(recording.Argument).substr(0, std::string(recording.Argument).find(':'));
            const corvanetest::AudioData recorded = corvanetest::ReadAudio(folder / path);
            ASSERT_EQ(recorded.Format, recording.Format);
            const uint64_t minimum =
                (frames * recording.Format.SampleRate + render.SampleRate - 1) / render.SampleRate;
            const std::vector<uint8_t> expected = cabletest::ExpectedCapture(
                signal, render, recording.Format, recorded.Frames + cabletest::ReferenceMarginFrames);
            EXPECT_TRUE(
                cabletest::RecordedAs(recorded.Bytes, expected, 0, recording.Format.BlockAlign(), minimum));
        }
    }
}

} // namespace
