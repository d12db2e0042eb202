// Nothing of the user's is destroyed by `corvane route`: an output that is the input or another
// output (by name, by another spelling, through a symbolic or a hard link) is refused before
// anything runs; an existing output is refused unless -y; a signal finishes the recordings; an input
// that fails to decode leaves no recording; a temporary file left by a killed run is named.
#include "corvane_runner.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;
using cvhost::ClientFormat;
using cvhost::SampleKind;

using namespace corvanetest::documented_exit;

const ClientFormat Stereo48k16 = {48000, 2, SampleKind::Pcm16};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RouteFileSafety : public ::testing::Test {
protected:
    void SetUp() override {
        corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16),
                                Stereo48k16, cabletest::TestSignal(Stereo48k16, 4800, 3));
        input = ReadBytes(folder / "in.wav");
        std::filesystem::create_directory(folder / "sub");
        std::filesystem::create_symlink("in.wav", folder / "soft.wav");
        std::filesystem::create_hard_link(folder / "in.wav", folder / "hard.wav");
        std::ofstream(folder / "old.wav") << "an older recording";
        std::ofstream(folder / "old.json") << "{}";
    }
    ScratchFolder folder;
    std::vector<uint8_t> input;
};

struct RefusalCase {
    const char* Name;
    std::vector<std::string> Args; // after "route --play in.wav"
    int Exit;
    const char* Says;
};

// Every case is refused before any audio runs: no file is made, none is changed.
TEST_F(RouteFileSafety, OutputsThatWouldDestroyAFileAreRefusedBeforeAnythingRuns) {
    const RefusalCase cases[] = {
        {"recording onto the input",
         {"--record", "in.wav"},
         ExitUsage,
         "recording 1 in.wav is the input in.wav"},
        {"recording onto the input with a format",
         {"--record", "in.wav:16000:1:s16"},
         ExitUsage,
         "is the input"},
        {"another spelling of the input", {"--record", "sub/../in.wav"}, ExitUsage, "is the input"},
        {"a symbolic link to the input", {"--record", "soft.wav"}, ExitUsage, "through a link"},
        {"a hard link to the input", {"--record", "hard.wav"}, ExitUsage, "through a link"},
        {"two recordings to one file",
         {"--record", "a.wav", "--record", "a.wav:16000"},
         ExitUsage,
         "recording 1 and recording 2 are the same file"},
        {"two spellings of one new file",
         {"--record", "a.wav", "--record", "./a.wav"},
         ExitUsage,
         "the same file"},
        {"JSON onto the input",
         {"--record", "a.wav", "--json", "in.wav"},
         ExitUsage,
         "--json in.wav is the input"},
        {"trace onto a recording",
         {"--record", "a.wav", "--trace", "a.wav"},
         ExitUsage,
         "recording 1 and --trace are the same file"},
        {"JSON onto the trace",
         {"--record", "a.wav", "--json", "t.out", "--trace", "t.out"},
         ExitUsage,
         "--json and --trace are the same file"},
        {"two outputs on standard output",
         {"--record", "-", "--json", "-"},
         ExitUsage,
         "both write to standard output"},
        {"an existing recording", {"--record", "old.wav"}, ExitFileError, "old.wav exists; give -y"},
        {"an existing JSON report",
         {"--record", "a.wav", "--json", "old.json"},
         ExitFileError,
         "old.json exists; give -y"},
        {"an existing file, -y given, still the input",
         {"-y", "--record", "hard.wav"},
         ExitUsage,
         "is the input"},
    };
    const std::vector<std::string> before = folder.Entries();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = {"route", "--play", "in.wav"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const corvanetest::RunResult result = RunCorvane(args, folder.Path());
        EXPECT_EQ(result.ExitCode, c.Exit) << result.Err;
        EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
        EXPECT_EQ(result.Out.find("RenderFramesWritten"), std::string::npos)
            << "the audio ran: " << result.Out;
        EXPECT_EQ(folder.Entries(), before);
        EXPECT_EQ(ReadBytes(folder / "in.wav"), input);
        EXPECT_EQ(ReadBytes(folder / "old.wav").size(), std::string("an older recording").size());
    }
}

TEST_F(RouteFileSafety, OverwriteReplacesAnExistingOutputAndOnlyIt) {
    std::filesystem::permissions(folder / "old.wav", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    const corvanetest::RunResult result =
        RunCorvane({"route", "--play", "in.wav", "--record", "old.wav", "--overwrite"}, folder.Path());
    ASSERT_EQ(result.ExitCode, ExitClean) << result.Err;
    EXPECT_EQ(corvanetest::ReadAudio(folder / "old.wav").Frames, 4800u);
    EXPECT_EQ(ReadBytes(folder / "in.wav"), input);
}

// SIGINT (Ctrl-C), SIGTERM (kill) and SIGHUP (the terminal closed) all stop the run the same way:
// each recording is finished under its name with what was captured, no temporary file stays, and
// the exit code is 130.
TEST(RouteSignals, EverySignalFinishesTheRecordingsAndExitsWith130) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchFolder folder;
        const ClientFormat input = {16000, 1, SampleKind::Pcm16};
        corvanetest::WriteAudio(folder / "long.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), input,
                                cabletest::TestSignal(input, 60 * 16000, 2));
        corvanetest::RunOptions options;
        options.InterruptRecording = "a.wav";
        options.InterruptAfterBytes = 16000;
        options.Signal = signal;
        const corvanetest::RunResult result = RunCorvane(
            {"route", "--realtime", "--play", "long.wav", "--record", "a.wav:48k", "--json", "report.json"},
            folder.Path(), options);
        EXPECT_EQ(result.ExitCode, ExitInterrupted) << result.Err;
        const std::vector<std::string> entries = {"a.wav", "long.wav", "report.json"};
        EXPECT_EQ(folder.Entries(), entries) << "temporary files left behind";
        const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "report.json"));
        EXPECT_TRUE(report["interrupted"].get<bool>());
        const corvanetest::AudioData audio = corvanetest::ReadAudio(folder / "a.wav");
        EXPECT_EQ(audio.Format, (ClientFormat{48000, 1, SampleKind::Pcm16}));
        EXPECT_EQ(audio.Frames, report["recordings"][0]["frames_written"].get<uint64_t>());
        EXPECT_GT(audio.Frames, 0u);
    }
}

// A FLAC whose frames stop decoding part-way: the failure is named with where it happened, and no
// recording of half the input is left under any name.
TEST(RouteDecodeFailure, AnInputThatStopsDecodingLeavesNoRecording) {
    ScratchFolder folder;
    const size_t frames = 48000;
    corvanetest::WriteAudio(folder / "whole.flac", corvanetest::SndFormat("flac", SampleKind::Pcm16),
                            Stereo48k16, cabletest::TestSignal(Stereo48k16, frames, 9));
    std::vector<uint8_t> bytes = ReadBytes(folder / "whole.flac");
    const struct {
        const char* Name;
        std::vector<uint8_t> Bytes;
    } damaged[] = {
        {"truncated.flac", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() * 2 / 3)},
        {"corrupt.flac",
         [&] {
             std::vector<uint8_t> copy = bytes;
             for (size_t i = copy.size() / 2; i < copy.size() / 2 + 200; ++i) {
                 copy[i] ^= 0x5a;
             }
             return copy;
         }()},
    };
    for (const auto& input : damaged) {
        SCOPED_TRACE(input.Name);
        std::ofstream(folder / input.Name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.Bytes.data()),
                   static_cast<std::streamsize>(input.Bytes.size()));
        const corvanetest::RunResult result =
            RunCorvane({"route", "--play", input.Name, "--record", "copy.wav", "--record", "low.wav:16k"},
                       folder.Path());
        EXPECT_EQ(result.ExitCode, ExitFileError) << result.Err;
        EXPECT_NE(result.Err.find(std::string(input.Name) + ": decoding stopped after "), std::string::npos)
            << result.Err;
        EXPECT_NE(result.Err.find(" of 48000 frames"), std::string::npos) << result.Err;
        EXPECT_FALSE(std::filesystem::exists(folder / "copy.wav"));
        EXPECT_FALSE(std::filesystem::exists(folder / "low.wav"));
        for (const std::string& name : folder.Entries()) {
            EXPECT_EQ(name.find("partial"), std::string::npos) << name;
        }
        std::filesystem::remove(folder / input.Name);
    }
}

// Only SIGKILL can leave a temporary file; the next run to the same name says whose it is.
TEST(RouteLeftovers, ATemporaryFileOfAKilledRunIsNamed) {
    ScratchFolder folder;
    corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), Stereo48k16,
                            cabletest::TestSignal(Stereo48k16, 960, 3));
    // A process id beyond any the system hands out, so that no live process owns it.
    const std::string leftover = ".copy.wav.corvane-partial-2147483000";
    std::ofstream(folder / leftover) << "half a recording";
    const corvanetest::RunResult result =
        RunCorvane({"route", "--play", "in.wav", "--record", "copy.wav"}, folder.Path());
    EXPECT_EQ(result.ExitCode, ExitClean) << result.Err;
    EXPECT_NE(result.Err.find(leftover + " was left by process 2147483000"), std::string::npos) << result.Err;
    EXPECT_TRUE(std::filesystem::exists(folder / leftover)) << "not ours to remove";
}

} // namespace
