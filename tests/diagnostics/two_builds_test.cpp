// The two builds loaded side by side as the loader loads real modules: each registers its own
// provider, and a session enabled for one sees nothing of the other.
#include "builds/build_identity.h"
#include "trace_report.h"
#include "cvsim/system.h"
#include "cvsim/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const GUID& ControlGuidOf(int build) {
    // Index 0 is the build whose events decode as CorvaneLineA, and index 1 is CorvaneLineB.
    return CvBuildIdentities[build].TraceControlGuid;
}

// (build, unit, number) of each event, in order.
std::vector<std::string> Describe(const std::vector<cvsim::trace::TraceEvent>& events) {
    std::vector<std::string> out;
    for (const cvsim::trace::TraceEvent& event : events) {
        cvreport::TraceRecord d = cvreport::DecodeTraceRecord(event);
        // Each entry is the decoded build and event name joined by a space, e.g. "CorvaneLineA
        // DriverUnload".
        out.push_back(std::string(d.Build) + " " + d.Name);
    }
    return out;
}

} // namespace

TEST(TwoBuildsTest, EachBuildTracesOnlyIntoItsOwnSession) {
    cvsim::System system;
    cvsim::trace::Session sessionA(cvreport::CatalogueClassifier());
    cvsim::trace::Session sessionB(cvreport::CatalogueClassifier());
    // Session A is enabled before either module loads, so it captures A's entry events.
    ASSERT_TRUE(sessionA.Enable(ControlGuidOf(0), 0x3, TRACE_LEVEL_INFORMATION));

    cvsim::ModuleHandle a = nullptr;
    cvsim::ModuleHandle b = nullptr;
    ASSERT_EQ(system.Load(CV_MODULE_A_PATH, {}, &a), STATUS_SUCCESS);
    ASSERT_EQ(system.Load(CV_MODULE_B_PATH, {}, &b), STATUS_SUCCESS);
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(0)));
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(1)));
    // Session B is enabled only after B has loaded, so of B's events it can see only the unload.
    ASSERT_TRUE(sessionB.Enable(ControlGuidOf(1), 0x1, TRACE_LEVEL_INFORMATION));

    system.Unload(b);
    // Unloading B removes only B's provider.
    EXPECT_FALSE(cvsim::trace::IsProviderRegistered(ControlGuidOf(1)));
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(ControlGuidOf(0)));

    const std::vector<std::string> startA = {"CorvaneLineA DriverEntryStarted",
                                             "CorvaneLineA AudioExtensionVersionAvailable"};
    EXPECT_EQ(Describe(sessionA.Events()), startA);
    // Neither session holds an event of the other build.
    EXPECT_EQ(Describe(sessionB.Events()), (std::vector<std::string>{"CorvaneLineB DriverUnload"}));

    system.Unload(a);
    std::vector<std::string> wholeA = startA;
    wholeA.push_back("CorvaneLineA DriverUnload");
    EXPECT_EQ(Describe(sessionA.Events()), wholeA);
    // Neither session counted any event as filtered out.
    EXPECT_EQ(sessionA.Counters().FilteredOut, 0u);
    EXPECT_EQ(sessionB.Counters().FilteredOut, 0u);
    // Once both modules are unloaded, no provider remains registered.
    EXPECT_EQ(cvsim::trace::RegisteredProviderCount(), 0u);
}
