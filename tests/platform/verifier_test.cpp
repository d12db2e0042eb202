// Every verifier rule fires on a small, deliberately wrong snippet of driver code, and the report
// names the rule and the call.
#include "cvsim/system.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

constexpr ULONG BufferTag = CV_POOL_TAG('V', 'o', 'A', 'd');

// What a wrong snippet may use: a driver with a device, and a high-resolution timer on it.
struct Driver {
    cvsim::System& System;
    cvsim::ModuleHandle Module;
    WDFTIMER Timer;
};

VOID StopOwnTimerWithWait(WDFTIMER timer) {
    WdfTimerStop(timer, TRUE);
}
VOID DoNothing(WDFTIMER) {}

WDFTIMER MakeTimer(WDFDEVICE device, PFN_WDF_TIMER callback) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, callback);
    config.UseHighResolutionTimer = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFTIMER timer = nullptr;
    WdfTimerCreate(&config, &attributes, &timer);
    return timer;
}

struct RuleCase {
    const char* Name;
    const char* Rule;
    const char* Call;
    std::function<void(Driver&)> Snippet;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RuleCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

const RuleCase Cases[] = {
    {"WaitAtDispatch", cvsim::rules::WaitAtDispatch, "KeWaitForSingleObject",
     [](Driver&) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, TRUE);
         cvsim::RunAtIrql(DISPATCH_LEVEL,
                          [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
     }},
    {"MutexUnderSpinLock", cvsim::rules::MutexUnderSpinLock, "KeWaitForSingleObject",
     [](Driver&) {
         KSPIN_LOCK lock;
         KMUTEX mutex;
         KeInitializeSpinLock(&lock);
         KeInitializeMutex(&mutex, 0);
         KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
         LARGE_INTEGER noWait{};
         KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &noWait);
         KeReleaseSpinLock(&lock, irql);
     }},
    {"SpinLockTwice", cvsim::rules::SpinLockRecursion, "KeAcquireSpinLockRaiseToDpc",
     [](Driver&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
     }},
    {"SpinLockReleasedToWrongIrql", cvsim::rules::SpinLockWrongIrql, "KeReleaseSpinLock",
     [](Driver&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
         KeReleaseSpinLock(&lock, DISPATCH_LEVEL);
     }},
    {"SpinLockReleasedBelowDispatch", cvsim::rules::SpinLockWrongIrql, "KeReleaseSpinLock",
     [](Driver&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
         cvsim::RunAtIrql(PASSIVE_LEVEL, [&] { KeReleaseSpinLock(&lock, irql); });
     }},
    {"SpinLockReleasedByOtherThread", cvsim::rules::SpinLockNotOwner, "KeReleaseSpinLock",
     [](Driver&) {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
         std::thread([&] {
             cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { KeReleaseSpinLock(&lock, irql); });
         }).join();
     }},
    {"MutexReleasedByNonOwner", cvsim::rules::MutexNotOwner, "KeReleaseMutex",
     [](Driver&) {
         KMUTEX mutex;
         KeInitializeMutex(&mutex, 0);
         KeReleaseMutex(&mutex, FALSE);
     }},
    {"PoolFreedTwice", cvsim::rules::PoolDoubleFree, "ExFreePoolWithTag",
     [](Driver&) {
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, BufferTag);
         ExFreePoolWithTag(block, BufferTag);
         ExFreePoolWithTag(block, BufferTag);
     }},
    {"PoolFreedWithWrongTag", cvsim::rules::PoolWrongTag, "ExFreePoolWithTag",
     [](Driver&) {
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, BufferTag);
         ExFreePoolWithTag(block, CV_POOL_TAG('X', 'x', 'X', 'x'));
     }},
    {"PoolLeftAtUnload", cvsim::rules::PoolLeak, "Unload",
     [](Driver& driver) {
         ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, BufferTag);
         driver.System.Unload(driver.Module);
     }},
    {"MdlLeftAtUnload", cvsim::rules::MdlLeak, "Unload",
     [](Driver& driver) {
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, BufferTag);
         PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
         MmBuildMdlForNonPagedPool(mdl);
         ExFreePoolWithTag(block, BufferTag);
         driver.System.Unload(driver.Module);
     }},
    {"ObjectLeftAtUnload", cvsim::rules::ObjectLeak, "Unload",
     [](Driver& driver) {
         WdfObjectReference(driver.Timer);
         driver.System.Unload(driver.Module);
     }},
    {"DeletedHandleUsed", cvsim::rules::DeletedHandle, "WdfTimerStart",
     [](Driver& driver) {
         WdfObjectDelete(driver.Timer);
         WdfTimerStart(driver.Timer, -10000);
     }},
    {"TimerStoppedWithWaitFromItsCallback", cvsim::rules::TimerStopFromCallback, "WdfTimerStop",
     [](Driver& driver) {
         WDFTIMER timer = MakeTimer(driver.System.Device(driver.Module), StopOwnTimerWithWait);
         WdfTimerStart(timer, -10000);
         cvsim::Clock::Advance(cvsim::Clock::Frequency());
     }},
    {"TimerStoppedWithWaitAtDispatch", cvsim::rules::TimerStopAbovePassive, "WdfTimerStop",
     [](Driver& driver) { cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfTimerStop(driver.Timer, TRUE); }); }},
    {"AbsoluteDueTime", cvsim::rules::AbsoluteDueTime, "WdfTimerStart",
     [](Driver& driver) { WdfTimerStart(driver.Timer, 10000); }},
    {"WaitThatNeverEnds", cvsim::rules::Deadlock, "KeWaitForSingleObject",
     [](Driver&) {
         cvsim::System::SetWatchdog(std::chrono::milliseconds(50));
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     }},
    {"Assertion", cvsim::rules::Assertion, "RtlAssert", [](Driver&) { NT_ASSERT(1 + 1 == 3); }},
};

class VerifierRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VerifierRules, AbortsWithTheRuleAndTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RuleCase& rule = GetParam();
    std::string expected = "CV VERIFIER: " + std::string(rule.Rule) + ": " + rule.Call + ": ";
    std::string pattern;
    for (char c : expected) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    auto breakTheRule = [&] {
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        system.Load(&CvModuleEntry, {}, &module);
        system.AddDevice(module);
        Driver driver{system, module, MakeTimer(system.Device(module), DoNothing)};
        rule.Snippet(driver);
    };
    EXPECT_DEATH(breakTheRule(), pattern);
}

INSTANTIATE_TEST_SUITE_P(EachRule, VerifierRules, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The report carries what is needed to find the fault: the leak's tag and size.
TEST(VerifierReports, PoolLeakNamesTagAndSize) {
    cvsim::VerifierRecorder recorder;
    {
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        ASSERT_EQ(system.Load(&CvModuleEntry, {}, &module), STATUS_SUCCESS);
        ASSERT_NE(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, BufferTag), nullptr);
        void* freed = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, BufferTag);
        ExFreePoolWithTag(freed, BufferTag);
        system.Unload(module);
    }
    auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Rule, cvsim::rules::PoolLeak);
    EXPECT_NE(reports[0].Details.find("tag VoAd, 100 bytes"), std::string::npos) << reports[0].Details;
}

} // namespace
