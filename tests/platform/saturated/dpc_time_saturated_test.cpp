// The DISPATCH_LEVEL limit's fatal mode with every processor busy with other threads. In this kind
// of virtual machine the thread clock is charged for context switches and for time the host takes
// the virtual processor away, mostly inside the system calls that read it; a callback that does
// nothing must never be judged by that, and a callback that really works long must still be caught.
#include "cvsim/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

VOID DoNothing(WDFTIMER) {}

// Works on the processor for 2 ms of its own thread time, twenty times the limit.
VOID WorkTwoMs(WDFTIMER) {
    auto threadTime = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto start = threadTime();
    while (threadTime() - start < std::chrono::milliseconds(2)) {
    }
}

// Twice as many spinning threads as processors, each counting its turns, stopped when the test is
// done or after a bound, whichever comes first.
class Saturation {
public:
    Saturation() : turns_(2 * std::max(1u, std::thread::hardware_concurrency())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto& turns : turns_) {
            threads_.emplace_back([this, &turns, deadline] {
                while (!stop_.load(std::memory_order_relaxed) &&
                       std::chrono::steady_clock::now() < deadline) {
                    turns.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // Every spinner is running before the measured part begins.
        for (auto& turns : turns_) {
            while (turns.load(std::memory_order_relaxed) == 0) {
                std::this_thread::yield();
            }
        }
    }
    ~Saturation() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    size_t Threads() const { return threads_.size(); }

private:
    std::vector<std::atomic<uint64_t>> turns_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

class DpcTimeSaturated : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
        cvsim::DpcTimes::SetFatal(true);
    }

    WDFTIMER MakeTimer(PFN_WDF_TIMER callback) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, callback);
        config.UseHighResolutionTimer = TRUE;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = system_.Device(module_);
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        return timer;
    }

    // One timer callback, in virtual time.
    static void Fire(WDFTIMER timer) {
        WdfTimerStart(timer, -10);
        cvsim::Clock::Advance(cvsim::Clock::Frequency() / 100000);
    }

    cvsim::VerifierRecorder recorder_; // counts the reports instead of stopping at the first
    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

size_t LimitReports(const cvsim::VerifierRecorder& recorder) {
    size_t reports = 0;
    for (const cvsim::VerifierReport& report : recorder.Reports()) {
        reports += report.Rule == cvsim::rules::DpcTimeLimit ? 1 : 0;
    }
    return reports;
}

TEST_F(DpcTimeSaturated, NoOpCallbackNeverTripsTheFatalMode) {
    constexpr int Runs = 100;
    constexpr int CallbacksPerRun = 64;
    WDFTIMER timer = MakeTimer(DoNothing);
    int trippedRuns = 0;
    {
        Saturation saturation;
        ASSERT_GT(saturation.Threads(), std::thread::hardware_concurrency());
        for (int run = 0; run < Runs; ++run) {
            const size_t before = LimitReports(recorder_);
            for (int i = 0; i < CallbacksPerRun; ++i) {
                Fire(timer);
            }
            trippedRuns += LimitReports(recorder_) > before ? 1 : 0;
        }
    }
    EXPECT_EQ(trippedRuns, 0);
    const cvsim::DpcTimeSummary summary = cvsim::DpcTimes::Snapshot();
    EXPECT_EQ(summary.Callbacks, uint64_t{Runs * CallbacksPerRun});
    EXPECT_EQ(summary.CpuTimed, summary.Callbacks) << "fatal mode reads the processor time of every callback";
    EXPECT_EQ(summary.OverLimitOnProcessor, 0u);
    // For the record: how many were over the limit in real time, the preempted ones.
    RecordProperty("OverLimitInRealTime", std::to_string(summary.OverLimit));
}

TEST_F(DpcTimeSaturated, WorkingCallbackIsStillCaught) {
    constexpr int Callbacks = 20;
    WDFTIMER timer = MakeTimer(WorkTwoMs);
    {
        Saturation saturation;
        for (int i = 0; i < Callbacks; ++i) {
            Fire(timer);
        }
    }
    const cvsim::DpcTimeSummary summary = cvsim::DpcTimes::Snapshot();
    EXPECT_EQ(summary.Callbacks, uint64_t{Callbacks});
    // A callback whose own clock read was preempted has that read's whole real time discounted and
    // can go free: 2 in 600 under saturation in the normal build, 3 in 10 once in the thread
    // sanitizer's (its clock reads are slower, so more of them are preempted). Most must be caught.
    EXPECT_GE(LimitReports(recorder_), size_t{Callbacks / 2});
    EXPECT_EQ(summary.OverLimitOnProcessor, LimitReports(recorder_));
    for (const cvsim::DpcCallbackTime& callback : summary.Longest) {
        EXPECT_GE(callback.Time, callback.CpuTime) << "the processor time is the callback's own";
    }
}

} // namespace
