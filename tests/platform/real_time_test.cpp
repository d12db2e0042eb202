// Real time: the counter follows the monotonic clock, a timer thread fires callbacks at
// DISPATCH_LEVEL, and WdfTimerStop with wait leaves nothing running or pending however start,
// stop and expiry race, as long as the callback re-arms only while no stop is asked for (the
// framework leaves a re-arm made during the wait armed).
#include "cvsim/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

struct RACE_TIMER_CONTEXT {
    KSPIN_LOCK Lock; // orders the callback's re-arm against the stop request
    int StopRequested;
    int Inside;
    int Stopped;
    int Rearm;
    int FiredWhileStopped;
    int WrongIrql;
    long Fired;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RACE_TIMER_CONTEXT, RaceContext)

int Load(const int& value) {
    return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}
void Store(int& value, int newValue) {
    __atomic_store_n(&value, newValue, __ATOMIC_RELEASE);
}

class RealTime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
        cvsim::Clock::UseRealTime();
    }

    WDFTIMER MakeTimer(PFN_WDF_TIMER callback) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, callback);
        config.AutomaticSerialization = FALSE;
        config.UseHighResolutionTimer = TRUE;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, RACE_TIMER_CONTEXT);
        attributes.ParentObject = system_.Device(module_);
        attributes.ExecutionLevel = WdfExecutionLevelDispatch;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        return timer;
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

constexpr LONGLONG CountsPerMs = 10000; // the real-time counter runs at 10 MHz
LONGLONG g_endCounter;

VOID RearmAtNextMillisecond(WDFTIMER timer) {
    RACE_TIMER_CONTEXT* context = RaceContext(timer);
    __atomic_add_fetch(&context->Fired, 1, __ATOMIC_RELAXED);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        __atomic_add_fetch(&context->WrongIrql, 1, __ATOMIC_RELAXED);
    }
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    if (now >= g_endCounter) {
        Store(context->Stopped, 1);
        return;
    }
    LONGLONG next = (now / CountsPerMs + 1) * CountsPerMs;
    WdfTimerStart(timer, -(next - now));
}

TEST_F(RealTime, OneMillisecondTimerRearmedFromItsCallbackForTwoSeconds) {
    LARGE_INTEGER frequency;
    LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    ASSERT_EQ(frequency.QuadPart, 10'000'000);
    LONGLONG firstBoundary = (start / CountsPerMs + 1) * CountsPerMs;
    g_endCounter = firstBoundary + 2000 * CountsPerMs;
    WDFTIMER timer = MakeTimer(RearmAtNextMillisecond);
    WdfTimerStart(timer, -(firstBoundary - start));
    RACE_TIMER_CONTEXT* context = RaceContext(timer);
    while (!Load(context->Stopped)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WdfTimerStop(timer, TRUE);

    auto firings = cvsim::Clock::TimerFirings(timer);
    std::vector<LONGLONG> lateness;
    for (const auto& firing : firings) {
        lateness.push_back(firing.FiredCounter - firing.DueCounter);
    }
    std::sort(lateness.begin(), lateness.end());
    ASSERT_FALSE(lateness.empty());
    auto microseconds = [](LONGLONG counts) { return static_cast<double>(counts) / 10.0; };
    double sum = 0;
    for (LONGLONG l : lateness) {
        sum += microseconds(l);
    }
    std::printf("real-time 1 ms timer: %zu firings in 2 s; lateness us: min %.1f, median %.1f, mean %.1f, "
                "p99 %.1f, max %.1f\n",
                lateness.size(), microseconds(lateness.front()), microseconds(lateness[lateness.size() / 2]),
                sum / static_cast<double>(lateness.size()),
                microseconds(lateness[lateness.size() * 99 / 100]), microseconds(lateness.back()));
    EXPECT_EQ(Load(context->WrongIrql), 0);
    EXPECT_GE(lateness.front(), 0); // never early
    // Every start fired exactly once (the last callback did not re-arm), and each firing was counted
    // by the callback itself: a busy machine makes firings late, never lost or doubled.
    EXPECT_EQ(cvsim::Clock::TimerStarts(timer).size(), firings.size());
    EXPECT_EQ(static_cast<size_t>(__atomic_load_n(&context->Fired, __ATOMIC_RELAXED)), firings.size());
    // One firing per boundary at most, fewer when the machine stalls a callback past the next one.
    EXPECT_LE(firings.size(), 2001u);
}

VOID RaceCallback(WDFTIMER timer) {
    RACE_TIMER_CONTEXT* context = RaceContext(timer);
    if (Load(context->Stopped)) {
        __atomic_add_fetch(&context->FiredWhileStopped, 1, __ATOMIC_RELAXED);
    }
    __atomic_add_fetch(&context->Inside, 1, __ATOMIC_ACQ_REL);
    // Stay a little, so that stops often find the callback running.
    LONGLONG until = KeQueryPerformanceCounter(nullptr).QuadPart + 20;
    while (KeQueryPerformanceCounter(nullptr).QuadPart < until) {
    }
    if (Load(context->Rearm)) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&context->Lock);
        if (!context->StopRequested) {
            WdfTimerStart(timer, -10);
        }
        KeReleaseSpinLock(&context->Lock, irql);
    }
    __atomic_add_fetch(&context->Fired, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&context->Inside, 1, __ATOMIC_ACQ_REL);
}

TEST_F(RealTime, StopWithWaitLeavesNoCallbackRunningOrPendingUnderRaces) {
    constexpr int Threads = 4;
    constexpr int Iterations = 3000;
    // On a saturated machine the owners get little processor time: they race for as long as this,
    // or for all their iterations if the machine allows.
    const auto raceUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> iterationsRun{0};
    // Re-arming callbacks fire every microsecond or so: keep every firing for the accounting.
    cvsim::Clock::SetTimerHistoryLimit(10'000'000);
    std::vector<WDFTIMER> timers;
    for (int t = 0; t < Threads; ++t) {
        timers.push_back(MakeTimer(RaceCallback));
    }
    std::atomic<int> runningAfterStop{0};
    std::atomic<int> pendingAfterStop{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < Threads; ++t) {
        owners.emplace_back([&, timer = timers[t], t] {
            RACE_TIMER_CONTEXT* context = RaceContext(timer);
            KeInitializeSpinLock(&context->Lock);
            auto requestStop = [&](int requested) {
                KIRQL irql = KeAcquireSpinLockRaiseToDpc(&context->Lock);
                context->StopRequested = requested;
                KeReleaseSpinLock(&context->Lock, irql);
            };
            for (int i = 0; i < Iterations && std::chrono::steady_clock::now() < raceUntil; ++i) {
                ++iterationsRun;
                requestStop(0);
                Store(context->Stopped, 0);
                Store(context->Rearm, (i + t) % 3 == 0);
                WdfTimerStart(timer, -((i * 7 + t) % 40)); // 0 to 3.9 us
                if (i % 4 == 1) {
                    std::this_thread::yield();
                } else if (i % 4 == 2) {
                    WdfTimerStart(timer, -((i * 13) % 40)); // restart while perhaps firing
                }
                if (i % 5 == 0) {
                    WdfTimerStop(timer, FALSE);
                }
                requestStop(1);
                WdfTimerStop(timer, TRUE);
                Store(context->Stopped, 1);
                if (Load(context->Inside) != 0) {
                    ++runningAfterStop;
                }
                if (cvsim::Clock::IsTimerPending(timer)) {
                    ++pendingAfterStop;
                }
            }
        });
    }
    for (auto& owner : owners) {
        owner.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long fired = 0;
    size_t firingsRecorded = 0;
    for (WDFTIMER timer : timers) {
        RACE_TIMER_CONTEXT* context = RaceContext(timer);
        EXPECT_EQ(Load(context->FiredWhileStopped), 0);
        EXPECT_EQ(Load(context->Inside), 0);
        fired += __atomic_load_n(&context->Fired, __ATOMIC_RELAXED);
        firingsRecorded += cvsim::Clock::TimerFirings(timer).size();
        WdfObjectDelete(timer);
    }
    EXPECT_EQ(runningAfterStop.load(), 0);
    EXPECT_EQ(pendingAfterStop.load(), 0);
    // Every firing the clock recorded ran the callback to its end; how many expiries the races
    // included depends on how busy the machine is.
    EXPECT_EQ(static_cast<size_t>(fired), firingsRecorded);
    std::printf("start/stop races: %d iterations, %ld callbacks ran\n", iterationsRun.load(), fired);
}

} // namespace
