// Recording formats as a newcomer expects them: a recording without a format is a copy of the
// input (its own format, bit for bit when the cable carries it), a partial format keeps the input's
// other fields, and an input the cable does not carry is converted by the shared-mode engine
// (libsoxr) to the nearest format the cable carries, and the report says so. --exclusive refuses
// what the cable does not carry without pretending a driver was asked; standard input and output
// stand in for files.
#include "corvane_runner.h"
#include "reference.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;
using cvhost::ClientFormat;
using cvhost::SampleKind;

using namespace corvanetest::documented_exit;

const ClientFormat Stereo48k24 = {48000, 2, SampleKind::Pcm24};

struct DefaultCase {
    const char* Record;
    ClientFormat Expected;
};

TEST(RouteFormats, LeftOutFieldsComeFromTheInput) {
    ScratchFolder folder;
    const size_t frames = 4800;
    const std::vector<uint8_t> signal = cabletest::TestSignal(Stereo48k24, frames, 4);
    corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm24), Stereo48k24,
                            signal);
    const DefaultCase cases[] = {
        {"copy.wav", Stereo48k24},
        {"rate.wav:16000", {16000, 2, SampleKind::Pcm24}},
        {"short.wav:24k:1", {24000, 1, SampleKind::Pcm24}},
        {"type.flac::1:s16", {48000, 1, SampleKind::Pcm16}},
    };
    std::vector<std::string> args = {"route", "--play", "in.wav", "--json", "report.json"};
    for (const DefaultCase& c : cases) {
        args.insert(args.end(), {"--record", c.Record});
    }
    const corvanetest::RunResult result = RunCorvane(args, folder.Path());
    ASSERT_EQ(result.ExitCode, ExitClean) << result.Out << result.Err;
    const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));
    EXPECT_EQ(report["input"]["conversion"].get<std::string>(), "") << "the cable carries the input as it is";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Record);
        const std::string path =
            std::string(cases[i].Record).substr(0, std::string(cases[i].Record).find(':'));
        const corvanetest::AudioData recorded = corvanetest::ReadAudio(folder / path);
        EXPECT_EQ(recorded.Format, cases[i].Expected);
        EXPECT_EQ(report["recordings"][i]["format_source"].get<std::string>(),
                  i == 0 ? "the input's format" : "given fields, the rest from the input's format");
    }
    // A copy is a copy: the same samples, the same length.
    EXPECT_EQ(corvanetest::ReadAudio(folder / "copy.wav").Bytes, signal);
}

// A tone at 997 Hz and half of full scale, in files the cable does not carry as they are.
std::vector<double> Tone(uint32_t rate, uint32_t channels, size_t frames) {
    std::vector<double> samples(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            samples[f * channels + c] = 0.5 * std::sin(2 * M_PI * 997.0 * static_cast<double>(f) / rate);
        }
    }
    return samples;
}

void WriteWithLibsndfile(const std::filesystem::path& path, int format, uint32_t rate, uint32_t channels,
                         const std::vector<double>& samples) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    EXPECT_EQ(sf_writef_double(file, samples.data(), frames), frames);
    sf_close(file);
}

struct ConvertedCase {
    const char* Name;
    int SndFormat;
    uint32_t Rate;
    uint32_t Channels;
    ClientFormat Copy; // the nearest format the cable carries
    const char* Says;  // in the report's conversion line
};

// The copy of a converted input holds the same tone: its level within 0.2 dB, its frequency from
// its zero crossings within a crossing, its length the input's at the new rate.
TEST(RouteFormats, InputsTheCableDoesNotCarryAreConvertedByTheEngine) {
    const ConvertedCase cases[] = {
        {"cd.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         44100,
         2,
         {48000, 2, SampleKind::Pcm16},
         "libsoxr high quality, 44100 -> 48000 Hz"},
        {"u8.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
         22050,
         1,
         {24000, 1, SampleKind::Float32},
         "(Unsigned 8 bit PCM decoded to f32)"},
        {"wide.wav",
         SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
         96000,
         2,
         {48000, 2, SampleKind::Float32},
         "96000 -> 48000 Hz"},
        {"voice.ogg",
         SF_FORMAT_OGG | SF_FORMAT_VORBIS,
         8000,
         1,
         {16000, 1, SampleKind::Float32},
         "8000 -> 16000 Hz"},
        {"six.wav",
         SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
         48000,
         6,
         {48000, 2, SampleKind::Pcm16},
         "front pair kept"},
    };
    for (const ConvertedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchFolder folder;
        const size_t frames = c.Rate / 2;
        WriteWithLibsndfile(folder / c.Name, c.SndFormat, c.Rate, c.Channels,
                            Tone(c.Rate, c.Channels, frames));
        const corvanetest::RunResult result = RunCorvane(
            {"route", "--play", c.Name, "--record", "copy.wav", "--json", "report.json"}, folder.Path());
        ASSERT_EQ(result.ExitCode, ExitClean) << result.Out << result.Err;
        EXPECT_NE(result.Out.find("the audio engine converts"), std::string::npos) << result.Out;
        const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));
        EXPECT_NE(report["input"]["conversion"].get<std::string>().find(c.Says), std::string::npos)
            << report["input"]["conversion"];
        const corvanetest::AudioData copy = corvanetest::ReadAudio(folder / "copy.wav");
        ASSERT_EQ(copy.Format, c.Copy);
        // The input's length at the new rate, then at most the cable's converter tail (under 10 ms).
        const double expectedFrames = frames * static_cast<double>(c.Copy.SampleRate) / c.Rate;
        EXPECT_GE(static_cast<double>(copy.Frames), expectedFrames - 1);
        EXPECT_LE(static_cast<double>(copy.Frames), expectedFrames + c.Copy.SampleRate / 100);
        // Away from both ends, where the resampler's filter starts and stops.
        const std::vector<double> values = cvhost::DecodeFrames(copy.Bytes, copy.Format);
        const size_t from = copy.Frames / 10;
        const size_t to = copy.Frames * 9 / 10;
        double power = 0;
        size_t crossings = 0;
        for (size_t f = from; f < to; ++f) {
            const double left = values[f * copy.Format.Channels];
            power += left * left;
            crossings += f > from && (values[(f - 1) * copy.Format.Channels] < 0) != (left < 0) ? 1 : 0;
        }
        const double seconds = static_cast<double>(to - from) / copy.Format.SampleRate;
        const double levelDb = 10 * std::log10(power / static_cast<double>(to - from) / (0.5 * 0.5 / 2));
        EXPECT_NEAR(levelDb, 0.0, 0.2);
        EXPECT_NEAR(static_cast<double>(crossings), 2 * 997.0 * seconds, 2.0);
    }
}

TEST(RouteFormats, ExclusiveRefusesSamplesNoDriverWasAskedAbout) {
    ScratchFolder folder;
    WriteWithLibsndfile(folder / "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 48000, 2, Tone(48000, 2, 4800));
    const corvanetest::RunResult result =
        RunCorvane({"route", "--exclusive", "--play", "u8.wav", "--record", "copy.wav"}, folder.Path());
    EXPECT_EQ(result.ExitCode, ExitFileError) << result.Err;
    EXPECT_NE(result.Err.find("samples are Unsigned 8 bit PCM"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("nearest supported: 48000:2:"), std::string::npos) << result.Err;
    EXPECT_EQ(result.Err.find("refused"), std::string::npos) << result.Err;
    EXPECT_EQ(result.Err.find("STATUS_"), std::string::npos) << result.Err;
    EXPECT_FALSE(std::filesystem::exists(folder / "copy.wav"));
}

// "-" as the input (raw, with --as) and as the one recording: WAV by default, raw when asked; the
// report then goes to standard error so that standard output holds nothing but the audio.
TEST(RouteFormats, StandardInputAndOutputStandForFiles) {
    const ClientFormat format = {48000, 2, SampleKind::Pcm16};
    const std::vector<uint8_t> signal = cabletest::TestSignal(format, 4800, 6);
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "wav");
        ScratchFolder folder;
        {
            std::ofstream(folder / "in.pcm", std::ios::binary)
                .write(reinterpret_cast<const char*>(signal.data()),
                       static_cast<std::streamsize>(signal.size()));
        }
        corvanetest::RunOptions options;
        options.StandardInput = folder / "in.pcm";
        const corvanetest::RunResult result = RunCorvane(
            {"route", "--play", "-", "--as", "48k:2:s16", "--record", raw ? "-,container=raw" : "-"},
            folder.Path(), options);
        ASSERT_EQ(result.ExitCode, ExitClean) << result.Err;
        EXPECT_NE(result.Err.find("PASS"), std::string::npos) << result.Err;
        if (raw) {
            EXPECT_EQ(std::vector<uint8_t>(result.Out.begin(), result.Out.end()), signal);
        } else {
            { std::ofstream(folder / "out.wav", std::ios::binary) << result.Out; }
            const corvanetest::AudioData copy = corvanetest::ReadAudio(folder / "out.wav");
            EXPECT_EQ(copy.Format, format);
            EXPECT_EQ(copy.Bytes, signal);
        }
    }
}

} // namespace
