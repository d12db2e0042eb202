// The cvanalyze program: both cables measured into a directory with the summary, the plots and a
// self-contained page; bad options and an unloadable driver each have their own exit status.
#include "tests/common/program_output.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ProgramRun = testcommon::ProgramOutput;

// The binary is run through a shell command line with stderr merged into stdout, so Out holds both
// streams. The arguments are pasted in unquoted.
ProgramRun Analyze(const std::string& arguments) {
    return testcommon::RunCommandLine(std::string(CV_CVANALYZE_PATH) + " " + arguments + " 2>&1");
}

// A missing file gives an empty string, so the JSON parse below fails visibly instead of throwing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(CvanalyzeProgramTest, EachCableIsMeasuredIntoSummaryPlotsAndOnePage) {
    for (const std::string cable : {"A", "B"}) {
        SCOPED_TRACE(cable);
        // The process id in the name keeps concurrent runs from sharing a directory.
        const std::string dir = testing::TempDir() + "/cvanalyze-" + cable + "-" + std::to_string(getpid());
        const ProgramRun run = Analyze("--cable " + cable + " --step 2000 --html --out " + dir);
        EXPECT_EQ(run.Status, 0) << run.Out;
        EXPECT_NE(run.Out.find("analysis of CorvaneLine" + cable), std::string::npos) << run.Out;
        EXPECT_NE(run.Out.find("bit-exact"), std::string::npos) << run.Out;

        // With exceptions off, malformed or empty JSON comes back as a discarded value, which the
        // next assertion catches.
        const nlohmann::json summary = nlohmann::json::parse(ReadAll(dir + "/summary.json"), nullptr, false);
        ASSERT_FALSE(summary.is_discarded());
        EXPECT_EQ(summary["build"], "CorvaneLine" + cable);
        // Nine pairs: three render rates, each with three capture rates.
        ASSERT_EQ(summary["pairs"].size(), 9u);
        for (const nlohmann::json& pair : summary["pairs"]) {
            EXPECT_EQ(pair["out_of_tolerance"], 0);
            EXPECT_EQ(pair["distortion"]["band_low_hz"], 20);
            // A pair that does not convert must be bit-exact. It has no stop band figure, only a
            // string saying why.
            if (!pair["converts"].get<bool>()) {
                EXPECT_TRUE(pair["bit_exact"].get<bool>());
                EXPECT_EQ(pair["stopband_attenuation_db"], nullptr); // nothing to measure, and why
                EXPECT_TRUE(pair["stopband_not_measured"].is_string());
            }
        }
        EXPECT_TRUE(std::filesystem::exists(dir + "/CorvaneLine" + cable + "-24000-16000-response.svg"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/CorvaneLine" + cable + "-16000-48000-impulse.svg"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/CorvaneLine" + cable + "-24000-24000-passband.svg"));

        // One file a browser opens as it stands: three plots inline per pair (response, pass band
        // zoom, impulse), every series named in its legend, a method section, nothing fetched.
        const std::string page = ReadAll(dir + "/analysis.html");
        size_t plots = 0;
        // Counts every "<svg" in the page. 27 is 9 pairs with 3 inline plots each.
        for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) {
            ++plots;
        }
        EXPECT_EQ(plots, 27u);
        EXPECT_NE(page.find("<h2>Method</h2>"), std::string::npos);
        EXPECT_NE(page.find("measured stop band: leakage and images"), std::string::npos);
        EXPECT_NE(page.find("20 Hz to 7200 Hz"), std::string::npos); // THD+N's band at 16 kHz
        EXPECT_EQ(page.find("notitle"), std::string::npos);
        // No src attribute and no http link: the page loads nothing from outside itself.
        EXPECT_EQ(page.find("src=\""), std::string::npos);
        EXPECT_EQ(page.find("href=\"http"), std::string::npos);
        EXPECT_NE(page.find("CorvaneLine" + cable + ".sys"), std::string::npos);
        std::filesystem::remove_all(dir);
    }
}

TEST(CvanalyzeProgramTest, BadUsageAndAnUnloadableDriverHaveTheirOwnExitStatus) {
    const std::string dir = testing::TempDir() + "/cvanalyze-bad-" + std::to_string(getpid());
    struct Case {
        const char* Name;
        std::string Arguments;
        int Status;
        const char* Says;
    };
    // Status 2 means bad usage, 4 a driver that failed to load, and 0 help. Says is a piece of
    // text the output must contain.
    const Case cases[] = {
        {"unknown option", "--bogus", 2, "--bogus"},
        {"unknown cable", "--cable C", 2, "--cable"},
        {"step off the grid", "--step 125", 2, "multiple of 50"},
        {"driver that does not load", "--step 4000 --driver " + dir + "/missing.so --out " + dir, 4,
         "loading"},
        {"help", "--help", 0, "exit status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ProgramRun run = Analyze(c.Arguments);
        EXPECT_EQ(run.Status, c.Status) << run.Out;
        EXPECT_NE(run.Out.find(c.Says), std::string::npos) << run.Out;
    }
    // remove_all on a path that was never made removes nothing and does not throw.
    std::filesystem::remove_all(dir);
}
