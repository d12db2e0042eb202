// Virtual time: the counter moves only when advanced, timers fire in due order on the advancing
// thread at DISPATCH_LEVEL, and lateness lands exactly where it was injected.
#include "cvsim/system.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

// One timer callback as seen from inside it: which timer ran, the counter it read, the IRQL and
// the thread. The tests compare these against what they expect.
struct Firing {
    WDFTIMER Timer;
    LONGLONG Counter;
    KIRQL Irql;
    std::thread::id Thread;
};
// The callback gets no test object, so firings go into this global. Firings are appended in the
// order they happen, so index order is firing order. SetUp clears it, and the frequency test also
// clears it for each case.
std::vector<Firing> g_firings;

// Default callback for MakeTimer. It reads the counter as the callback starts, so Counter is the
// virtual time at which the timer was dispatched.
VOID RecordFiring(WDFTIMER timer) {
    g_firings.push_back(
        {timer, KeQueryPerformanceCounter(nullptr).QuadPart, KeGetCurrentIrql(), std::this_thread::get_id()});
}

// A loaded driver with a device, for tests that act as the driver.
class VirtualTime : public ::testing::Test {
protected:
    void SetUp() override {
        g_firings.clear();
        // ASSERT stops the test on failure. AddDevice supplies the device that MakeTimer uses as
        // each timer's parent.
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Deletes every timer MakeTimer created. TearDown runs before system_ is destroyed.
        for (WDFTIMER timer : timers_) {
            WdfObjectDelete(timer);
        }
    }

    // Creates a timer at dispatch execution level with high resolution and no automatic
    // serialization, parented to the test device. The timer is recorded so TearDown deletes it.
    WDFTIMER MakeTimer(PFN_WDF_TIMER callback = RecordFiring) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, callback);
        config.AutomaticSerialization = FALSE;
        config.UseHighResolutionTimer = TRUE;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = system_.Device(module_);
        attributes.ExecutionLevel = WdfExecutionLevelDispatch;
        WDFTIMER timer = nullptr;
        // EXPECT rather than ASSERT, because gtest ASSERT cannot be used in a function returning a
        // value. On failure a null timer is still recorded and returned.
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        timers_.push_back(timer);
        return timer;
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
    std::vector<WDFTIMER> timers_;
};

TEST_F(VirtualTime, RelativeDueTimeFiresExactlyOnTheAdvancingThreadAtDispatch) {
    WDFTIMER timer = MakeTimer();
    // Worked example at the default 10 MHz: a relative -5000 started at 25000 is due at 30000. The
    // start returns FALSE because the timer was not yet pending.
    cvsim::Clock::AdvanceTo(25000);
    EXPECT_FALSE(WdfTimerStart(timer, -5000));
    cvsim::Clock::AdvanceTo(29999);
    EXPECT_TRUE(g_firings.empty());
    cvsim::Clock::AdvanceTo(40000);
    ASSERT_EQ(g_firings.size(), 1u);
    // The advance runs to 40000, but the callback sees 30000. The clock stands at the due counter
    // while the timer fires.
    EXPECT_EQ(g_firings[0].Counter, 30000);
    EXPECT_EQ(g_firings[0].Irql, DISPATCH_LEVEL);
    EXPECT_EQ(g_firings[0].Thread, std::this_thread::get_id());
    EXPECT_EQ(cvsim::Clock::Counter(), 40000);
    EXPECT_EQ(cvsim::CurrentIrql(), PASSIVE_LEVEL);

    // Each start is recorded with the due time as passed, the counter at the call, and the counter
    // it became due at.
    auto starts = cvsim::Clock::TimerStarts(timer);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].DueTime, -5000);
    EXPECT_EQ(starts[0].CounterAtCall, 25000);
    EXPECT_EQ(starts[0].DueCounter, 30000);
}

TEST_F(VirtualTime, TimersFireInDueOrderWithTiesInStartOrder) {
    WDFTIMER late = MakeTimer();
    WDFTIMER early = MakeTimer();
    WDFTIMER tied = MakeTimer();
    // late and tied are both due at 3000. tied must fire after late only because it was started
    // later, while early fires first at 1000.
    WdfTimerStart(late, -3000);
    WdfTimerStart(early, -1000);
    WdfTimerStart(tied, -3000);
    cvsim::Clock::Advance(5000);
    ASSERT_EQ(g_firings.size(), 3u);
    EXPECT_EQ(g_firings[0].Timer, early);
    EXPECT_EQ(g_firings[0].Counter, 1000);
    EXPECT_EQ(g_firings[1].Timer, late);
    EXPECT_EQ(g_firings[2].Timer, tied);
    EXPECT_EQ(g_firings[2].Counter, 3000);
}

TEST_F(VirtualTime, RestartReplacesThePendingExpiryAndStopCancelsIt) {
    WDFTIMER timer = MakeTimer();
    EXPECT_FALSE(WdfTimerStart(timer, -1000));
    // The second start replaces the first expiry. Nothing fires at 1000, and the single firing
    // lands at 2000.
    EXPECT_TRUE(WdfTimerStart(timer, -2000)); // was pending
    cvsim::Clock::Advance(1500);
    EXPECT_TRUE(g_firings.empty());
    cvsim::Clock::Advance(500);
    ASSERT_EQ(g_firings.size(), 1u);
    EXPECT_EQ(g_firings[0].Counter, 2000);

    WdfTimerStart(timer, -1000);
    // Stop reports TRUE because an expiry was pending. No firing follows, even 10000 counts later.
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(timer));
    cvsim::Clock::Advance(10000);
    EXPECT_EQ(g_firings.size(), 1u);
}

// Re-arms at the next 1 ms boundary, as an engine tick does.
LONGLONG g_boundary;
// Re-arms to the next multiple of g_boundary strictly after now. For example, now 32500 gives next
// 40000 and a -7500 start; now 20000 gives 30000, a full period.
VOID RearmEveryMillisecond(WDFTIMER timer) {
    RecordFiring(timer);
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    LONGLONG next = (now / g_boundary + 1) * g_boundary;
    WdfTimerStart(timer, -(next - now)); // 10 MHz: one count is 100 ns
}

TEST_F(VirtualTime, InjectedLatenessDelaysExactlyTheChosenFirings) {
    g_boundary = 10000;
    WDFTIMER timer = MakeTimer(RearmEveryMillisecond);
    // The 3rd firing is due at 30000 and comes at 32500. The callback then re-arms for 40000, so
    // the schedule resumes on the boundary.
    cvsim::Clock::InjectLateness(timer, 3, 2500);
    cvsim::Clock::InjectLateness(timer, 5, 12000);
    WdfTimerStart(timer, -10000);
    cvsim::Clock::AdvanceTo(80000);
    std::vector<LONGLONG> counters;
    for (const Firing& firing : g_firings) {
        counters.push_back(firing.Counter);
    }
    // The 5th firing, due at 50000, comes 12000 late and so skips the boundary at 60000.
    EXPECT_EQ(counters, (std::vector<LONGLONG>{10000, 20000, 32500, 40000, 62000, 70000, 80000}));
    // Records carry a 1-based Index and both due and fired counters. Seven records means
    // AdvanceTo(80000) also fires the expiry due exactly at 80000.
    auto records = cvsim::Clock::TimerFirings(timer);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[2].DueCounter, 30000);
    EXPECT_EQ(records[2].FiredCounter, 32500);
    EXPECT_EQ(records[4].Index, 5u);
    EXPECT_EQ(records[4].FiredCounter - records[4].DueCounter, 12000);
}

// The history keeps the newest records, oldest first, as the limit wraps it, is raised and is
// lowered; the firing index tells which ones survived.
TEST_F(VirtualTime, TimerHistoryKeepsTheNewestRecordsOldestFirst) {
    g_boundary = 10000;
    WDFTIMER timer = MakeTimer(RearmEveryMillisecond);
    const auto indices = [timer] {
        std::vector<uint64_t> kept;
        for (const cvsim::TimerFiringRecord& record : cvsim::Clock::TimerFirings(timer)) {
            kept.push_back(record.Index);
        }
        return kept;
    };
    cvsim::Clock::SetTimerHistoryLimit(3);
    WdfTimerStart(timer, -10000);
    cvsim::Clock::AdvanceTo(70000); // firings 1..7 through a ring of 3
    EXPECT_EQ(indices(), (std::vector<uint64_t>{5, 6, 7}));
    // Start records obey the same limit as firing records.
    EXPECT_EQ(cvsim::Clock::TimerStarts(timer).size(), 3u);
    // Raising the limit keeps 5, 6 and 7. Of 5..11 only the newest five remain after the advance.
    cvsim::Clock::SetTimerHistoryLimit(5);
    cvsim::Clock::AdvanceTo(110000); // 8..11
    EXPECT_EQ(indices(), (std::vector<uint64_t>{7, 8, 9, 10, 11}));
    // Lowering the limit drops the oldest records at once, without waiting for the next firing.
    cvsim::Clock::SetTimerHistoryLimit(2);
    EXPECT_EQ(indices(), (std::vector<uint64_t>{10, 11}));
    cvsim::Clock::AdvanceTo(120000);
    EXPECT_EQ(indices(), (std::vector<uint64_t>{11, 12}));
    // A limit of 0 keeps no firing records at all.
    cvsim::Clock::SetTimerHistoryLimit(0);
    cvsim::Clock::AdvanceTo(130000);
    EXPECT_TRUE(indices().empty());
}

// Due times in 100 ns units become counter units at any frequency, rounded up, never early.
TEST_F(VirtualTime, DueTimesConvertAtAnyFrequencyWithoutFiringEarly) {
    struct Case {
        LONGLONG Frequency;
        LONGLONG DueTime;
        LONGLONG Counts;
    };
    const Case cases[] = {
        {10'000'000, -5000, 5000},
        {3'579'545, -10000, 3580}, // 3579.545 counts in 1 ms
        {2'400'000'000, -10000, 2'400'000},
        {2'400'000'000, -123'456'789, 29'629'629'360}, // beyond 32 bits, split at whole seconds
        {3'579'545, -1, 1},
        {10'000'000, 0, 0},
    };
    WDFTIMER timer = MakeTimer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Frequency);
        cvsim::Clock::SetFrequency(c.Frequency);
        LARGE_INTEGER frequency{};
        LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
        EXPECT_EQ(frequency.QuadPart, c.Frequency);
        g_firings.clear();
        WdfTimerStart(timer, c.DueTime);
        // Counts is the absolute due time times Frequency over 10^7, rounded up. For example, -1
        // at 3579545 Hz is 0.358 counts and becomes 1. Advancing Counts - 1 first proves the timer
        // does not fire a count early.
        if (c.Counts > 0) {
            cvsim::Clock::Advance(c.Counts - 1);
            EXPECT_TRUE(g_firings.empty());
        }
        // A zero due time must fire on Advance(0), with no elapsed count.
        cvsim::Clock::Advance(c.Counts > 0 ? 1 : 0);
        ASSERT_EQ(g_firings.size(), 1u);
        EXPECT_EQ(g_firings[0].Counter - start, c.Counts);
    }
}

TEST_F(VirtualTime, FrequencyZeroIsReportedAsIs) {
    // The -1 preset shows that the call really writes the frequency. A zero frequency comes back
    // unchanged.
    cvsim::Clock::SetFrequency(0);
    LARGE_INTEGER frequency;
    frequency.QuadPart = -1;
    KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 0);
}

} // namespace
