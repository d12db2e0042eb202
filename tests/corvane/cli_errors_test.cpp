// What a user sees when the command line or the files are wrong: the documented exit code, a
// message that names the problem, and no output file left behind.
#include "corvane_runner.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;
using cvhost::ClientFormat;
using cvhost::SampleKind;

using namespace corvanetest::documented_exit;

const ClientFormat Stereo48k16 = {48000, 2, SampleKind::Pcm16};

class CorvaneErrors : public ::testing::Test {
protected:
    void SetUp() override {
        corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16),
                                Stereo48k16, cabletest::TestSignal(Stereo48k16, 960, 7));
    }
    ScratchFolder folder;
};

struct UsageCase {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    const char* Says; // in standard error
};

TEST_F(CorvaneErrors, CommandLineMistakesAreUsageErrors) {
    const UsageCase cases[] = {
        {"no command", {}, ExitUsage, "subcommand is required"},
        {"unknown command", {"play"}, ExitUsage, "unknown command 'play'"},
        {"unknown option", {"route", "--play", "in.wav", "--record", "o.wav", "--loud"}, ExitUsage, "--loud"},
        {"missing value", {"route", "--record", "o.wav", "--play"}, ExitUsage, "corvane route: --play"},
        {"fast and real time",
         {"route", "--play", "in.wav", "--record", "o.wav", "--fast", "--realtime"},
         ExitUsage,
         "excludes"},
        {"no recording", {"route", "--play", "in.wav"}, ExitUsage, "--record"},
        {"bad record format",
         {"route", "--play", "in.wav", "--record", "o.wav:48000:2:s12"},
         ExitUsage,
         "sample type 's12' is none of s16, s24, s32, f32"},
        {"rate with a typo", {"route", "--play", "in.wav", "--record", "o.wav:48x"}, ExitUsage, "rate '48x'"},
        {"absurd rate",
         {"route", "--play", "in.wav", "--record", "o.wav:99999999999:2:s16"},
         ExitUsage,
         "rate '99999999999' is outside"},
        {"no channels", {"route", "--play", "in.wav", "--record", "o.wav:48k:0"}, ExitUsage, "channels '0'"},
        {"unknown extension",
         {"route", "--play", "in.wav", "--record", "o.mp3:16000"},
         ExitUsage,
         "'.mp3' is not one of .wav"},
        {"negative loss allowance",
         {"route", "--play", "in.wav", "--record", "o.wav", "--max-lost-frames", "-5"},
         ExitUsage,
         "corvane route: --max-lost-frames: must be 0 or more, not -5"},
        {"absurd loss allowance",
         {"route", "--play", "in.wav", "--record", "o.wav", "--max-lost-frames", "99999999999999999999999"},
         ExitUsage,
         "beyond any run's length"},
        {"absurd raw rate",
         {"route", "--play", "in.raw", "--as", "99999999999:2:s16", "--record", "o.wav"},
         ExitUsage,
         "--as rate '99999999999'"},
        {"bad mode", {"route", "--play", "in.wav", "--record", "o.wav,mode=loud"}, ExitUsage, "mode"},
        {"raw without format", {"route", "--play", "in.raw", "--record", "o.wav"}, ExitUsage, "--as"},
        {"cable C", {"list", "--cable", "C"}, ExitUsage, "corvane list: --cable"},
        {"quiet and verbose", {"demo", "-q", "-v"}, ExitUsage, "corvane demo: "},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const corvanetest::RunResult result = RunCorvane(c.Args, folder.Path());
        EXPECT_EQ(result.ExitCode, c.Exit);
        EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
        EXPECT_EQ(folder.Entries(), std::vector<std::string>{"in.wav"});
    }
}

TEST_F(CorvaneErrors, HelpAndVersionAnswerEverywhere) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"-h"},
                                                 {"--version"},
                                                 {"list", "--help"},
                                                 {"route", "--help"},
                                                 {"demo", "--help"}}) {
        const corvanetest::RunResult result = RunCorvane(args, folder.Path());
        EXPECT_EQ(result.ExitCode, ExitClean) << args.front();
        EXPECT_FALSE(result.Out.empty()) << args.front();
    }
    EXPECT_NE(RunCorvane({"route", "--help"}, folder.Path()).Out.find("Examples:"), std::string::npos);
}

// -q leaves standard output empty and standard error silent for a clean run; the exit code tells.
TEST_F(CorvaneErrors, QuietSaysNothingButTheExitCode) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"route", "-q", "--play", "in.wav", "--record", "o.wav"},
          {"demo", "--quiet", "--seconds", "0.5"}}) {
        SCOPED_TRACE(args.front());
        const corvanetest::RunResult result = RunCorvane(args, folder.Path());
        EXPECT_EQ(result.ExitCode, ExitClean) << result.Err;
        EXPECT_EQ(result.Out, "");
        EXPECT_EQ(result.Err, "");
    }
}

TEST_F(CorvaneErrors, InputsThatCannotBeReadAreFileErrors) {
    std::ofstream(folder / "text.wav") << "this is not audio";
    std::filesystem::create_directory(folder / "folder.wav");
    for (const char* input : {"missing.wav", "text.wav", "folder.wav"}) {
        SCOPED_TRACE(input);
        const corvanetest::RunResult result =
            RunCorvane({"route", "--play", input, "--record", "o.wav"}, folder.Path());
        EXPECT_EQ(result.ExitCode, ExitFileError);
        EXPECT_NE(result.Err.find(input), std::string::npos) << result.Err;
        EXPECT_FALSE(std::filesystem::exists(folder / "o.wav"));
    }
}

// An output that cannot be created, and one that can be written but not put in place (its name is
// taken by a folder): either way nothing half-written stays behind.
TEST_F(CorvaneErrors, OutputsThatCannotBeWrittenLeaveNothingBehind) {
    std::filesystem::create_directory(folder / "taken.wav");
    for (const char* output : {"no/such/folder/o.wav", "taken.wav"}) {
        SCOPED_TRACE(output);
        const corvanetest::RunResult result = RunCorvane(
            {"route", "--play", "in.wav", "--record", "good.wav", "--record", output}, folder.Path());
        EXPECT_EQ(result.ExitCode, ExitFileError) << result.Err;
        EXPECT_NE(result.Err.find(output), std::string::npos) << result.Err;
        const std::vector<std::string> expected = {"in.wav", "taken.wav"};
        EXPECT_EQ(folder.Entries(), expected);
    }
}

// The last write of a recording comes after the audio has run (the whole short recording is still
// gathered in memory then). When it fails, the real name must never appear: the half file stays
// under its temporary name and is removed.
TEST_F(CorvaneErrors, ALastWriteThatFailsLeavesNoFileUnderTheRealName) {
    // 250 ms: 48,000 bytes, less than one block of the writer, more than the limit; the report on
    // standard output fits under it.
    corvanetest::WriteAudio(folder / "in.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), Stereo48k16,
                            cabletest::TestSignal(Stereo48k16, 12000, 7));
    corvanetest::RunOptions options;
    options.FileSizeLimit = 16384;
    const corvanetest::RunResult result =
        RunCorvane({"route", "--play", "in.wav", "--record", "out.wav"}, folder.Path(), options);
    EXPECT_EQ(result.ExitCode, ExitFileError) << result.Err;
    EXPECT_NE(result.Err.find("out.wav"), std::string::npos) << result.Err;
    EXPECT_NE(result.Out.find("RenderFramesWritten"), std::string::npos)
        << "the audio never ran: " << result.Out;
    const std::vector<std::string> expected = {"in.wav"};
    EXPECT_EQ(folder.Entries(), expected);
}

// An exclusive-mode input the cable does not carry is refused by the driver, and the user is told
// the status and the nearest formats it does carry. A recording format is always offered as asked.
TEST_F(CorvaneErrors, UnsupportedInputIsRefusedWithTheStatusAndNearestFormats) {
    const ClientFormat cd = {44100, 2, SampleKind::Pcm16};
    corvanetest::WriteAudio(folder / "cd.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), cd,
                            cabletest::TestSignal(cd, 441, 3));
    corvanetest::RunResult result =
        RunCorvane({"route", "--exclusive", "--play", "cd.wav", "--record", "o.wav"}, folder.Path());
    EXPECT_EQ(result.ExitCode, ExitDriverRefused);
    EXPECT_NE(result.Err.find("STATUS_NO_MATCH"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("nearest supported: 48000:2:s16"), std::string::npos) << result.Err;
    EXPECT_FALSE(std::filesystem::exists(folder / "o.wav"));

    result = RunCorvane({"route", "--play", "in.wav", "--record", "o.wav:44100:2:s16"}, folder.Path());
    EXPECT_EQ(result.ExitCode, ExitDriverRefused);
    EXPECT_NE(result.Err.find("STATUS_NO_MATCH"), std::string::npos) << result.Err;
    EXPECT_FALSE(std::filesystem::exists(folder / "o.wav"));
}

TEST_F(CorvaneErrors, FifthRecordingIsRefusedByTheDriver) {
    std::vector<std::string> args = {"route", "--play", "in.wav"};
    for (int i = 1; i <= 5; ++i) {
        args.push_back("--record");
        args.push_back("r" + std::to_string(i) + ".wav");
    }
    const corvanetest::RunResult result = RunCorvane(args, folder.Path());
    EXPECT_EQ(result.ExitCode, ExitDriverRefused);
    EXPECT_NE(result.Err.find("recording 5"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("STATUS_"), std::string::npos) << result.Err;
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"in.wav"});
}

} // namespace
