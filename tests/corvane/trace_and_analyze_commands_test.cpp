// corvane trace and corvane analyze as a user runs them: a run's trace read back by name and as
// JSON lines, a damaged trace and bad options with their exit codes, and an analysis of a cable
// that writes its summary.
#include "corvane_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using corvanetest::RunCorvane;
using corvanetest::ScratchFolder;

using namespace corvanetest::documented_exit;

// Splits output at each newline with getline, which drops the '\n' itself; a last line without a
// newline is still returned, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// The demo writes run.trace into the folder that every RunCorvane call here is given, so the later
// trace commands find the file by that relative name.
TEST(CorvaneTraceCommand, ARunsTraceReadsByNameAndAsJsonLines) {
    ScratchFolder folder;
    ASSERT_EQ(RunCorvane({"demo", "--cable", "B", "--seconds", "0.2", "--trace", "run.trace"}, folder.Path())
                  .ExitCode,
              ExitClean);

    // Filtering by event name leaves only StreamPublished records, which the text form shows as
    // name and number together, "StreamPublished(22)", the catalogue's stream event 22.
    const corvanetest::RunResult text =
        RunCorvane({"trace", "run.trace", "--event", "StreamPublished"}, folder.Path());
    EXPECT_EQ(text.ExitCode, ExitClean) << text.Err;
    // The demo's four captures and one render stream, every value in words.
    size_t published = 0;
    for (const std::string& line : Lines(text.Out)) {
        // Only lines that carry the event's name and number are counted and checked, so other
        // lines of the output are not held to these words.
        if (line.find("StreamPublished(22)") != std::string::npos) {
            ++published;
            EXPECT_NE(line.find("CorvaneLineB stream information"), std::string::npos) << line;
            EXPECT_NE(line.find("PASSIVE_LEVEL"), std::string::npos) << line;
            EXPECT_NE(line.find("ModeGuid="), std::string::npos) << line;
            // The mode value must be present but not printed in braces, the form FormatGuid gives
            // a raw GUID.
            EXPECT_EQ(line.find("ModeGuid={"), std::string::npos) << line; // a mode by name, not a GUID
        }
    }
    // Five is the demo's four capture streams plus its one render stream, as the comment above
    // counts them.
    EXPECT_EQ(published, 5u) << text.Out;
    // Slots are printed by name, so the render slot and the fourth capture slot both appear.
    EXPECT_NE(text.Out.find("Slot=render"), std::string::npos);
    EXPECT_NE(text.Out.find("Slot=capture 4"), std::string::npos);
    // The output reports a lost count, which must be zero for this short run.
    EXPECT_NE(text.Out.find("0 lost"), std::string::npos);

    // In JSON form each event is one object per line; the unit and serial filters keep only stream
    // events of serial 1, and a summary object reports how many were shown.
    const corvanetest::RunResult json =
        RunCorvane({"trace", "run.trace", "--json", "--unit", "stream", "--serial", "1"}, folder.Path());
    EXPECT_EQ(json.ExitCode, ExitClean) << json.Err;
    size_t events = 0;
    for (const std::string& line : Lines(json.Out)) {
        // With no callback and exceptions turned off, parse returns a discarded value instead of
        // throwing, so a malformed line fails the assertion with the line printed.
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        if (parsed.contains("summary")) {
            // The summary's shown count is compared with the events counted before it, so it must
            // come after every event line; a summary printed first would have to say 0.
            EXPECT_EQ(parsed["summary"]["shown"], events);
            continue;
        }
        ++events;
        EXPECT_EQ(parsed["unit"], "stream");
        EXPECT_EQ(parsed["values"]["SerialNumber"], 1);
    }
    // More than three events must match serial 1, so the filter left something to check.
    EXPECT_GT(events, 3u);
}

TEST(CorvaneTraceCommand, ADamagedTraceAndBadOptionsHaveTheirExitCodes) {
    ScratchFolder folder;
    ASSERT_EQ(RunCorvane({"demo", "--seconds", "0.2", "--trace", "run.trace"}, folder.Path()).ExitCode,
              ExitClean);
    {
        // Copies run.trace without its last 10 bytes into cut.trace; the block closes the input
        // before the cut file is read.
        std::ifstream in(folder / "run.trace", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes.resize(bytes.size() - 10);
        std::ofstream(folder / "cut.trace", std::ios::binary) << bytes;
    }
    const corvanetest::RunResult cut = RunCorvane({"trace", "cut.trace"}, folder.Path());
    // A cut trace is a file error that says "damaged", yet the records before the cut are still
    // printed to stdout.
    EXPECT_EQ(cut.ExitCode, ExitFileError);
    EXPECT_NE(cut.Err.find("damaged"), std::string::npos) << cut.Err;
    EXPECT_NE(cut.Out.find("DriverEntryStarted"), std::string::npos); // the intact records come first

    // A folder, a plain file and a text file named like a trace serve as the wrong kinds of input
    // in the cases below.
    std::filesystem::create_directory(folder / "a-folder");
    std::ofstream(folder / "a-file") << "not a folder";
    std::ofstream(folder / "text.trace") << "a text file named like a trace";
    // Every failure below comes before any measurement or read of more than a header, so none
    // of them takes long, and a device that never ends is not read to its end.
    const struct {
        // Arguments, the exit code expected, and text that must appear in stderr or stdout.
        std::vector<std::string> Args;
        int Exit;
        const char* Says;
    } cases[] = {
        {{"trace", "--bogus", "run.trace"}, ExitUsage, "--bogus"},
        {{"trace", "run.trace", "--level", "loud"}, ExitUsage, "--level"},
        {{"trace"}, ExitUsage, "FILE"},
        {{"trace", "run.trace", "--unit", "bogus"}, ExitUsage, "the units are driver, device, stream"},
        {{"trace", "run.trace", "--event", "NoSuch"}, ExitUsage, "DeviceSummary, EngineTickLate"},
        {{"trace", "run.trace", "--event", "99"}, ExitUsage, "or their numbers"},
        {{"trace", "run.trace", "--build", "CorvaneLineC"}, ExitUsage, "CorvaneLineA or CorvaneLineB"},
        {{"trace", "missing.trace"}, ExitFileError, "cannot open"},
        {{"trace", "a-folder"}, ExitFileError, "is a folder"},
        {{"trace", "/dev/zero"}, ExitFileError, "not a trace file"},
        {{"trace", "text.trace"}, ExitFileError, "not a trace file"},
        {{"trace", "run.trace", "--format", "a-folder"}, ExitFileError, "not a regular file"},
        {{"trace", "run.trace", "--formats", "a-file"}, ExitFileError, "cannot read the directory"},
        {{"analyze", "--step", "125"}, ExitUsage, "multiple of 50"},
        {{"analyze", "--cable", "C"}, ExitUsage, "--cable"},
        {{"analyze", "--out", "a-file"}, ExitFileError, "is a file, not a folder"},
        {{"analyze", "--out", "/proc/x"}, ExitFileError, "cannot make the folder /proc/x"},
    };
    for (const auto& c : cases) {
        // The last argument labels a failure; for the bare "trace" case that label is "trace"
        // itself.
        SCOPED_TRACE(c.Args.back());
        const corvanetest::RunResult run = RunCorvane(c.Args, folder.Path());
        EXPECT_EQ(run.ExitCode, c.Exit) << run.Err;
        // The expected text is searched in stderr and stdout together, so a command may report on
        // either.
        EXPECT_NE((run.Err + run.Out).find(c.Says), std::string::npos) << run.Err;
        // "terminate" in stderr would mean the program ended on an uncaught exception rather than
        // by its own exit code.
        EXPECT_EQ(run.Err.find("terminate"), std::string::npos) << run.Err;
    }
    // The device summary belongs to the device: a filter on the device unit finds it.
    const corvanetest::RunResult device =
        RunCorvane({"trace", "run.trace", "--unit", "device", "--event", "DeviceSummary"}, folder.Path());
    EXPECT_EQ(device.ExitCode, ExitClean) << device.Err;
    // DeviceSummary is event 11 of the device unit, and the text form names the unit before the
    // event.
    EXPECT_NE(device.Out.find("device information DeviceSummary(11)"), std::string::npos) << device.Out;
    // Both commands answer --help with a clean exit and a list of exit codes.
    for (const char* command : {"trace", "analyze"}) {
        const corvanetest::RunResult help = RunCorvane({command, "--help"}, folder.Path());
        EXPECT_EQ(help.ExitCode, ExitClean);
        EXPECT_NE(help.Out.find("Exit codes"), std::string::npos) << help.Out;
    }
}

TEST(CorvaneAnalyzeCommand, MeasuresACableIntoItsSummary) {
    ScratchFolder folder;
    const corvanetest::RunResult run =
        RunCorvane({"analyze", "--cable", "B", "--step", "4000", "--json", "--out", "out"}, folder.Path());
    ASSERT_EQ(run.ExitCode, ExitClean) << run.Err;
    const nlohmann::json summary = nlohmann::json::parse(run.Out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << run.Out;
    EXPECT_EQ(summary["build"], "CorvaneLineB");
    // The summary must list nine rate pairs for this cable.
    ASSERT_EQ(summary["pairs"].size(), 9u);
    for (const nlohmann::json& pair : summary["pairs"]) {
        // converting counts how many of the pair's two rates differ from 48000: 0, 1 or 2.
        const int converting =
            (pair["render_rate"] != 48000 ? 1 : 0) + (pair["capture_rate"] != 48000 ? 1 : 0);
        // 96 CableFrames through each converting filter, less the CableFrames a decimator takes in
        // before it emits; measured as the design figure route reports.
        const int decimatorWait = 48000 / pair["capture_rate"].get<int>() - 1;
        EXPECT_EQ(pair["delay_design_cable_frames"], 96 * converting - decimatorWait);
        // The measured delay must agree with that design figure to within 1e-6 frames.
        EXPECT_NEAR(pair["delay_cable_frames"].get<double>(), 96.0 * converting - decimatorWait, 1e-6);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "out" / "summary.json"));
    // Each pair also gets a response plot named after the build and the pair's two rates.
    EXPECT_TRUE(std::filesystem::exists(folder / "out" / "CorvaneLineB-16000-24000-response.svg"));
}
