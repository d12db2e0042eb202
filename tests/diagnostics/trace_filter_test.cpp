// Which events leave the driver: the provider's enable state, flags and level decide, the test is
// made before any value is computed, and an event of the wrong shape is refused.
#include "traced_driver.h"

#include <atomic>
#include <set>
#include <thread>
#include <utility>

namespace {

using EventKey = std::pair<ULONG, USHORT>; // unit, number

// One event of each combination of flag (driver unit 0x1, the others 0x2) and level.
void EmitSample() {
    CV_TRACE(CvTraceUnitDriver, 10);                                                  // 0x1, information
    CV_TRACE(CvTraceUnitDriver, 11, CvStatus(STATUS_UNSUCCESSFUL));                   // 0x1, error
    CV_TRACE(CvTraceUnitStream, 20, CvU64(5), CvPtr(nullptr));                        // 0x2, error
    CV_TRACE(CvTraceUnitRenderCircuit, 16);                                           // 0x2, information
    CV_TRACE(CvTraceUnitCaptureCircuit, 14, CvStatus(STATUS_INSUFFICIENT_RESOURCES)); // 0x2, error
}

struct FilterCase {
    const char* Name;
    ULONG Flags;
    UCHAR Level;
    std::set<EventKey> Expected;
};

const EventKey DriverInfo{CvTraceUnitDriver, 10};
const EventKey DriverError{CvTraceUnitDriver, 11};
const EventKey StreamError{CvTraceUnitStream, 20};
const EventKey RenderInfo{CvTraceUnitRenderCircuit, 16};
const EventKey CaptureError{CvTraceUnitCaptureCircuit, 14};

} // namespace

using TraceFilterTest = TracedDriverTest;

// The trace configuration the kit's preprocessor reads and the identity the host enables by are
// written separately; a session enabling one must reach the driver registered under the other.
TEST_F(TraceFilterTest, TheTraceConfigurationRegistersTheBuildsControlGuid) {
    EXPECT_TRUE(IsEqualGUID(DriverTraceControlGuid(), CvBuildIdentity.TraceControlGuid));
    EXPECT_EQ(cvsim::trace::RegisteredProviderCount(), 1u);
}

TEST_F(TraceFilterTest, FlagsAndLevelSelectTheEvents) {
    const FilterCase cases[] = {
        {"everything",
         0x3,
         TRACE_LEVEL_INFORMATION,
         {DriverInfo, DriverError, StreamError, RenderInfo, CaptureError}},
        {"driver flag only", 0x1, TRACE_LEVEL_INFORMATION, {DriverInfo, DriverError}},
        {"other flag only", 0x2, TRACE_LEVEL_INFORMATION, {StreamError, RenderInfo, CaptureError}},
        {"errors only", 0x3, TRACE_LEVEL_ERROR, {DriverError, StreamError, CaptureError}},
        {"above information",
         0xFFFFFFFF,
         5,
         {DriverInfo, DriverError, StreamError, RenderInfo, CaptureError}},
        {"level below error", 0x3, 1, {}},
        {"no flags", 0, TRACE_LEVEL_INFORMATION, {}},
        {"unused flag bits", 0xFC, TRACE_LEVEL_INFORMATION, {}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EnableTracing(c.Flags, c.Level);
        EXPECT_EQ(DriverFlags(), c.Flags);
        EXPECT_EQ(DriverLevel(), c.Level);
        EXPECT_EQ(DriverLogger(), session_.Handle());
        EmitSample();
        std::set<EventKey> seen;
        for (const cvreport::TraceRecord& event : DecodedEvents()) {
            seen.insert({event.Unit, event.Number});
        }
        EXPECT_EQ(seen, c.Expected);
        // The driver filtered by itself: nothing reached the session that it had to refuse.
        EXPECT_EQ(session_.Counters().FilteredOut, 0u);
        session_.TakeEvents();
    }
}

TEST_F(TraceFilterTest, NothingIsSentWhileTracingIsOff) {
    EmitSample(); // never enabled
    EnableTracing(0x3, TRACE_LEVEL_INFORMATION);
    DisableTracing();
    EXPECT_EQ(DriverLogger(), 0u);
    EXPECT_EQ(DriverFlags(), 0u);
    EXPECT_EQ(DriverLevel(), 0u);
    EmitSample();
    EXPECT_TRUE(session_.Events().empty());
    EXPECT_EQ(session_.Counters().FilteredOut, 0u);
}

TEST_F(TraceFilterTest, ValuesAreGatheredOnlyForAnEnabledEvent) {
    int gathered = 0;
    auto gather = [&](ULONG value) {
        ++gathered;
        return CvU32(value);
    };
    CV_TRACE(CvTraceUnitDriver, 13, gather(1), gather(0));
    EXPECT_EQ(gathered, 0);

    EnableTracing(0x2, TRACE_LEVEL_INFORMATION); // not the driver unit's flag
    CV_TRACE(CvTraceUnitDriver, 13, gather(1), gather(0));
    EXPECT_EQ(gathered, 0);

    EnableTracing(0x1, TRACE_LEVEL_ERROR);
    CV_TRACE(CvTraceUnitDriver, 13, gather(1), gather(0));
    EXPECT_EQ(gathered, 2);
    EXPECT_EQ(session_.Events().size(), 1u);
}

// A value list that is not the catalogue's would be decoded into the wrong fields: it is an
// assertion in the driver and nothing is sent.
TEST_F(TraceFilterTest, AnEventOfTheWrongShapeIsAnAssertionAndIsNotSent) {
    EnableTracing(0x3, TRACE_LEVEL_INFORMATION);
    struct ShapeCase {
        const char* Name;
        void (*Emit)();
    };
    const ShapeCase cases[] = {
        {"too few values", [] { CV_TRACE(CvTraceUnitDriver, 13, CvU32(1)); }},
        {"too many values", [] { CV_TRACE(CvTraceUnitDriver, 11, CvStatus(0), CvU32(1)); }},
        {"64-bit for a 32-bit value", [] { CV_TRACE(CvTraceUnitDriver, 13, CvU64(1), CvU32(0)); }},
        {"32-bit for a 64-bit value", [] { CV_TRACE(CvTraceUnitStream, 20, CvU32(5), CvPtr(nullptr)); }},
        {"event not in the catalogue", [] { CV_TRACE(CvTraceUnitDevice, 11); }},
        {"unit not in the catalogue", [] { CV_TRACE(CvTraceUnitCount, 10); }},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        cvsim::VerifierRecorder recorder;
        c.Emit();
        // Free builds compile the assertion away; the event is still refused.
        EXPECT_EQ(recorder.Saw(cvsim::rules::Assertion), DBG != 0);
        EXPECT_TRUE(session_.Events().empty());
    }
}

// Sessions change the control block on one thread while the driver sends on another; every event
// that arrives is whole. (Run under the thread sanitizer this also checks the block's accesses.)
TEST_F(TraceFilterTest, EnableStateMayChangeWhileTheDriverSends) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < 20000; ++i) {
            CV_TRACE(CvTraceUnitStream, 19, CvU64(1), CvPtr(nullptr), CvPtr(&done), CvU32(2), CvU32(1));
        }
        done = true;
    });
    int toggles = 0;
    while (!done) {
        EnableTracing(toggles % 2 == 0 ? 0x2 : 0x3, TRACE_LEVEL_INFORMATION);
        DisableTracing();
        ++toggles;
    }
    sender.join();
    for (const cvreport::TraceRecord& event : DecodedEvents()) {
        EXPECT_EQ(event.Name, "FreePacketsMismatch");
        EXPECT_EQ(event.Value("GivenTable"), reinterpret_cast<uintptr_t>(&done));
    }
    EXPECT_EQ(session_.Counters().FilteredOut, 0u);
}
