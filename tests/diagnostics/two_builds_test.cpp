// The two builds loaded side by side as the loader loads real modules: each registers its own
// provider, and a session enabled for one sees nothing of the other. The decoder program reads
// what a session wrote.
#include "builds/build_identity.h"
#include "cv_trace_decode.h"
#include "cvsim/system.h"
#include "cvsim/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const GUID& ControlGuidOf(int build) {
    return CvBuildIdentities[build].TraceControlGuid;
}

// (build, unit, number) of each event, in order.
std::vector<std::string> Describe(const std::vector<cvsim::trace::TraceEvent>& events) {
    std::vector<std::string> out;
    for (const cvsim::trace::TraceEvent& event : events) {
        cvtrace::DecodedEvent d = cvtrace::Decode(event);
        out.push_back(std::string(cvtrace::BuildName(d.Build)) + " " + d.Name());
    }
    return out;
}

std::string RunDecoder(const std::string& path) {
    std::string output;
    FILE* pipe = popen((std::string(CV_TRACEDECODE_PATH) + " --strict " + path).c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    return output;
}

} // namespace

TEST(TwoBuildsTest, EachBuildTracesOnlyIntoItsOwnSession) {
    cvsim::System system;
    cvsim::trace::Session sessionA(cvtrace::CatalogueClassifier());
    cvsim::trace::Session sessionB(cvtrace::CatalogueClassifier());
    ASSERT_TRUE(sessionA.Enable(ControlGuidOf(0), 0x3, TRACE_LEVEL_INFORMATION));

    cvsim::ModuleHandle a = nullptr;
    cvsim::ModuleHandle b = nullptr;
    ASSERT_EQ(system.Load(CV_MODULE_A_PATH, {}, &a), STATUS_SUCCESS);
    ASSERT_EQ(system.Load(CV_MODULE_B_PATH, {}, &b), STATUS_SUCCESS);
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(0)));
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(1)));
    ASSERT_TRUE(sessionB.Enable(ControlGuidOf(1), 0x1, TRACE_LEVEL_INFORMATION));

    system.Unload(b);
    EXPECT_FALSE(cvsim::trace::IsProviderRegistered(ControlGuidOf(1)));
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(0)));

    const std::vector<std::string> startA = {"CorvaneLineA DriverEntryStarted",
                                             "CorvaneLineA AcxVersionAvailable"};
    EXPECT_EQ(Describe(sessionA.Events()), startA);
    EXPECT_EQ(Describe(sessionB.Events()), (std::vector<std::string>{"CorvaneLineB DriverUnload"}));

    system.Unload(a);
    std::vector<std::string> wholeA = startA;
    wholeA.push_back("CorvaneLineA DriverUnload");
    EXPECT_EQ(Describe(sessionA.Events()), wholeA);
    EXPECT_EQ(sessionA.Counters().FilteredOut, 0u);
    EXPECT_EQ(sessionB.Counters().FilteredOut, 0u);
    EXPECT_EQ(cvsim::trace::RegisteredProviderCount(), 0u);
}

TEST(TwoBuildsTest, DecoderProgramPrintsASessionFileByName) {
    cvsim::System system;
    cvsim::trace::Session session(cvtrace::CatalogueClassifier());
    ASSERT_TRUE(session.Enable(ControlGuidOf(1), 0x3, TRACE_LEVEL_INFORMATION));
    cvsim::ModuleHandle b = nullptr;
    ASSERT_EQ(system.Load(CV_MODULE_B_PATH, {}, &b), STATUS_SUCCESS);
    system.Unload(b);

    const std::string path = testing::TempDir() + "/two-builds-" + std::to_string(getpid()) + ".cvtrace";
    std::string error;
    ASSERT_TRUE(session.WriteFile(path, &error)) << error;
    const std::string output = RunDecoder(path);
    std::remove(path.c_str());

    EXPECT_NE(output.find(": 3 events"), std::string::npos) << output;
    EXPECT_NE(output.find("CorvaneLineB driver info DriverEntryStarted(10)"), std::string::npos) << output;
    EXPECT_NE(output.find("CorvaneLineB driver info AcxVersionAvailable(14) Major=1 Minor=0"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("CorvaneLineB driver info DriverUnload(15)"), std::string::npos) << output;
}

// A message the catalogue does not know is printed raw and fails a strict run.
TEST(TwoBuildsTest, DecoderProgramFlagsAnUnknownEvent) {
    cvsim::trace::TraceFile file;
    file.Frequency = 10000000;
    cvsim::trace::TraceEvent event;
    event.MessageGuid = CvBuildIdentities[0].MessageGuids[CvTraceUnitDevice];
    event.Number = 99;
    event.Values.push_back(cvsim::trace::TraceValue{{1, 0, 0, 0}});
    file.Events.push_back(event);
    const std::string path = testing::TempDir() + "/unknown-" + std::to_string(getpid()) + ".cvtrace";
    ASSERT_TRUE(cvsim::trace::WriteTraceFile(path, file));

    FILE* pipe = popen((std::string(CV_TRACEDECODE_PATH) + " --strict " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096] = {};
    size_t n = fread(buffer, 1, sizeof(buffer) - 1, pipe);
    int status = pclose(pipe);
    std::remove(path.c_str());
    const std::string output(buffer, n);
    EXPECT_EQ(WEXITSTATUS(status), 2) << output;
    EXPECT_NE(output.find("CorvaneLineA device"), std::string::npos) << output;
    EXPECT_NE(output.find("value1=1"), std::string::npos) << output;
    EXPECT_NE(output.find("not in the device unit's catalogue"), std::string::npos) << output;
}
