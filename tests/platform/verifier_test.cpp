// Every verifier rule fires on a small, deliberately wrong snippet of driver code, and the report
// names the rule and the call.
#include "cvsim/system.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>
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
VOID SaveVectorStateWithoutRestoring(WDFTIMER) {
    XSTATE_SAVE state;
    KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &state);
}

// The simulation saves the AVX state only where the processor and system have one.
bool AvxStateAvailable() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0;
}

WDFTIMER MakeTimer(WDFDEVICE device, PFN_WDF_TIMER callback,
                   WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, callback);
    config.UseHighResolutionTimer = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    attributes.ExecutionLevel = level;
    WDFTIMER timer = nullptr;
    WdfTimerCreate(&config, &attributes, &timer);
    return timer;
}

// The calling thread's processor time, read as the verifier reads it.
std::chrono::nanoseconds ThreadProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A timer callback that works on the processor for 5 ms, fifty times the DISPATCH_LEVEL limit,
// however often the machine preempts it.
VOID SpinAtDispatch(WDFTIMER) {
    const auto start = ThreadProcessorTime();
    while (ThreadProcessorTime() - start < std::chrono::milliseconds(5)) {
    }
}

// The framework's dispose of a timer waits for its callback, which from the callback itself never
// ends.
VOID DeleteOwnTimer(WDFTIMER timer) {
    WdfObjectDelete(timer);
}

KMUTEX g_callbackMutex;
VOID ReturnHoldingMutex(WDFTIMER) {
    KeWaitForSingleObject(&g_callbackMutex, Executive, KernelMode, FALSE, nullptr);
}

// Re-arms its own timer, again and again, once the test's stop with wait is waiting for this
// callback (not merely about to begin: a start before the stop is a start like any other, and the
// stop then cancels it). Counts the starts that were taken.
std::atomic<bool> g_rearmingCallbackEntered{false};
std::atomic<int> g_startsTaken{0};
VOID RearmWhileStopWaits(WDFTIMER timer) {
    g_rearmingCallbackEntered = true;
    while (!cvsim::Clock::IsTimerStopWaiting(timer)) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 20; ++i) {
        g_startsTaken += WdfTimerStart(timer, -10000) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct StopOutcome {
    BOOLEAN StopResult;
    bool StillArmed;
};

// Fires the timer on another thread (virtual time advances there), begins a stop with wait on
// this one while the callback runs, and returns what the stop said and left armed.
StopOutcome StopWhileCallbackRearms(WDFTIMER timer) {
    g_rearmingCallbackEntered = false;
    g_startsTaken = 0;
    WdfTimerStart(timer, -10000);
    std::thread firing([] { cvsim::Clock::Advance(cvsim::Clock::Frequency() / 1000); });
    while (!g_rearmingCallbackEntered.load()) {
        std::this_thread::yield();
    }
    const BOOLEAN stopped = WdfTimerStop(timer, TRUE);
    firing.join();
    return {stopped, cvsim::Clock::IsTimerPending(timer)};
}

// Writes through a volatile pointer so that the compiler keeps a store that looks pointless.
void Poke(void* block, size_t offset) {
    static_cast<volatile UCHAR*>(block)[offset] = 0x5A;
}
UCHAR Peek(const void* block, size_t offset) {
    return static_cast<const volatile UCHAR*>(block)[offset];
}

// A block of `size` bytes at the run's placement whose mapping was used before: the block first
// given that mapping is filled with a pattern and freed, then as many other blocks are freed as
// the quarantine holds (4096), the last of which pushes it out and its mapping is kept for the next
// block of its shape. Those others take three pages, a shape no caller asks for, so that they
// never take the mapping themselves. Null if the mapping was not reused.
UCHAR* BlockInAReusedMapping(size_t size) {
    auto* first = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, BufferTag));
    std::memset(first, 0xA5, size);
    ExFreePoolWithTag(first, BufferTag);
    for (int i = 0; i < 4096; ++i) {
        ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 3 * 4096, BufferTag), BufferTag);
    }
    auto* again = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, BufferTag));
    if (again != first) {
        ExFreePoolWithTag(again, BufferTag);
        return nullptr;
    }
    return again;
}

struct RuleCase {
    const char* Name;
    const char* Rule;
    const char* Call;
    std::function<void(Driver&)> Snippet;
    bool NeedsAvxState = false;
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
#if DBG
    {"Assertion", cvsim::rules::Assertion, "RtlAssert", [](Driver&) { NT_ASSERT(1 + 1 == 3); }},
#endif
    {"SpinLocksTakenInBothOrders", cvsim::rules::LockOrder, "KeAcquireSpinLockRaiseToDpc",
     [](Driver&) {
         KSPIN_LOCK first;
         KSPIN_LOCK second;
         KeInitializeSpinLock(&first);
         KeInitializeSpinLock(&second);
         KIRQL outer = KeAcquireSpinLockRaiseToDpc(&first);
         KIRQL inner = KeAcquireSpinLockRaiseToDpc(&second);
         KeReleaseSpinLock(&second, inner);
         KeReleaseSpinLock(&first, outer);
         // Never deadlocks on one thread; two threads doing these two could.
         outer = KeAcquireSpinLockRaiseToDpc(&second);
         KeAcquireSpinLockRaiseToDpc(&first);
     }},
    {"MutexesTakenInBothOrdersAcrossThreads", cvsim::rules::LockOrder, "KeWaitForSingleObject",
     [](Driver&) {
         KMUTEX first;
         KMUTEX second;
         KMUTEX third;
         KeInitializeMutex(&first, 0);
         KeInitializeMutex(&second, 0);
         KeInitializeMutex(&third, 0);
         auto nested = [](KMUTEX* outer, KMUTEX* inner) {
             KeWaitForSingleObject(outer, Executive, KernelMode, FALSE, nullptr);
             KeWaitForSingleObject(inner, Executive, KernelMode, FALSE, nullptr);
             KeReleaseMutex(inner, FALSE);
             KeReleaseMutex(outer, FALSE);
         };
         // first -> second and second -> third on other threads; third -> first closes the cycle.
         std::thread([&] { nested(&first, &second); }).join();
         std::thread([&] { nested(&second, &third); }).join();
         nested(&third, &first);
     }},
    {"DispatchCallbackOverTheLimit", cvsim::rules::DpcTimeLimit, "EvtTimerFunc",
     [](Driver& driver) {
         cvsim::DpcTimes::SetFatal(true);
         WDFTIMER timer = MakeTimer(driver.System.Device(driver.Module), SpinAtDispatch);
         // The first run is caught unless the machine preempted one of its two clock reads (that
         // read's real time is discounted); a few more make that chance vanish.
         for (int run = 0; run < 5; ++run) {
             WdfTimerStart(timer, -10000);
             cvsim::Clock::AdvanceMs(1);
         }
     }},
    {"WriteIntoTheRoundingSlack", cvsim::rules::PoolOverrun, "ExFreePoolWithTag",
     [](Driver&) {
         cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::End);
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 17, BufferTag);
         Poke(block, 17); // inside the 16-byte rounding, before the guard page
         ExFreePoolWithTag(block, BufferTag);
     }},
    {"WriteOneBytePastTheEnd", cvsim::rules::PoolOverrun, "memory access",
     [](Driver&) {
         cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::End);
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, BufferTag);
         Poke(block, 64);
     }},
    {"WriteOneBytePastTheEndOfAReusedMapping", cvsim::rules::PoolOverrun, "memory access",
     [](Driver&) {
         cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::End);
         UCHAR* block = BlockInAReusedMapping(64);
         if (block != nullptr) {
             Poke(block, 64);
         }
     }},
    {"WriteOneByteBeforeTheStartOfAReusedMapping", cvsim::rules::PoolUnderrun, "memory access",
     [](Driver&) {
         cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::Start);
         UCHAR* block = BlockInAReusedMapping(64);
         if (block != nullptr) {
             Poke(block - 1, 0);
         }
     }},
    {"ReadAfterFreeOfAReusedMapping", cvsim::rules::PoolUseAfterFree, "memory access",
     [](Driver&) {
         UCHAR* block = BlockInAReusedMapping(100);
         if (block != nullptr) {
             ExFreePoolWithTag(block, BufferTag);
             (void)Peek(block, 10);
         }
     }},
    {"ReadAfterFree", cvsim::rules::PoolUseAfterFree, "memory access",
     [](Driver&) {
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, BufferTag);
         ExFreePoolWithTag(block, BufferTag);
         (void)Peek(block, 10);
     }},
    {"ObjectDeletedTwice", cvsim::rules::ObjectDeletedTwice, "WdfObjectDelete",
     [](Driver& driver) {
         // Referenced, so that the handle is still live for the second delete.
         WdfObjectReference(driver.Timer);
         WdfObjectDelete(driver.Timer);
         WdfObjectDelete(driver.Timer);
     }},
    {"TimerStartedWhileBeingDeleted", cvsim::rules::TimerStartWhileRunningDown, "WdfTimerStart",
     [](Driver& driver) {
         WdfObjectReference(driver.Timer);
         WdfObjectDelete(driver.Timer);
         WdfTimerStart(driver.Timer, -10000);
     }},
    {"WriteOneByteBeforeTheStart", cvsim::rules::PoolUnderrun, "memory access",
     [](Driver&) {
         cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::Start);
         void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, BufferTag);
         Poke(static_cast<UCHAR*>(block) - 1, 0);
     }},
    {"CallbackReturnsHoldingMutex", cvsim::rules::CallbackMutex, "EvtTimerFunc",
     [](Driver& driver) {
         // A passive-level timer, so that taking the mutex is allowed at all.
         KeInitializeMutex(&g_callbackMutex, 0);
         WDFTIMER timer =
             MakeTimer(driver.System.Device(driver.Module), ReturnHoldingMutex, WdfExecutionLevelPassive);
         WdfTimerStart(timer, -10000);
         cvsim::Clock::AdvanceMs(1);
     }},
    {"PassiveTimerDeletedFromItsOwnCallback", cvsim::rules::TimerDeletedInOwnCallback, "WdfObjectDelete",
     [](Driver& driver) {
         WDFTIMER timer =
             MakeTimer(driver.System.Device(driver.Module), DeleteOwnTimer, WdfExecutionLevelPassive);
         WdfTimerStart(timer, -10000);
         cvsim::Clock::AdvanceMs(1);
     }},
    {"ObjectDeletedAboveDispatch", cvsim::rules::IrqlTooHigh, "WdfObjectDelete",
     [](Driver& driver) {
         // Any level above DISPATCH_LEVEL, as a device interrupt's would be.
         cvsim::RunAtIrql(DISPATCH_LEVEL + 1, [&] { WdfObjectDelete(driver.Timer); });
     }},
    {"PageableCodeAtDispatch", cvsim::rules::PagedCodeAtHighIrql, "PAGED_CODE",
     [](Driver&) { cvsim::RunAtIrql(DISPATCH_LEVEL, [] { PAGED_CODE(); }); }},
    {"SetEventWithWaitThenSomethingElse", cvsim::rules::SetEventWaitWithoutWait, "KeSetEvent",
     [](Driver&) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         KeSetEvent(&event, 0, TRUE);
         KeClearEvent(&event);
     }},
    {"VectorStateRestoredOutOfOrder", cvsim::rules::ExtendedStateOrder, "KeRestoreExtendedProcessorState",
     [](Driver&) {
         XSTATE_SAVE outer, inner;
         KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
         KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
         KeRestoreExtendedProcessorState(&outer);
     },
     true},
    {"CallbackLeavesVectorStateSaved", cvsim::rules::CallbackExtendedState, "EvtTimerFunc",
     [](Driver& driver) {
         WDFTIMER timer = MakeTimer(driver.System.Device(driver.Module), SaveVectorStateWithoutRestoring);
         WdfTimerStart(timer, -10000);
         cvsim::Clock::Advance(cvsim::Clock::Frequency());
     },
     true},
};

class VerifierRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VerifierRules, AbortsWithTheRuleAndTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RuleCase& rule = GetParam();
    if (rule.NeedsAvxState && !AvxStateAvailable()) {
        GTEST_SKIP() << "no AVX state on this machine";
    }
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

class VerifierBehaviour : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    }
    WDFDEVICE Device() { return system_.Device(module_); }

    cvsim::VerifierRecorder recorder_;
    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

PKSPIN_LOCK g_leftLock;
VOID ReturnHoldingSpinLock(WDFTIMER) {
    KeAcquireSpinLockRaiseToDpc(g_leftLock);
}

// A checked build tests each assertion once and reports a false one; a free build, as shipped,
// compiles it away without evaluating the expression, as the platform's headers do.
TEST_F(VerifierBehaviour, AssertionsAreTestedOnlyInCheckedBuilds) {
    int evaluations = 0;
    NT_ASSERT(++evaluations == 2);
    const bool checked = DBG != 0;
    EXPECT_EQ(evaluations, checked ? 1 : 0);
    EXPECT_EQ(recorder_.Saw(cvsim::rules::Assertion), checked);
}

// A rule broken and recorded must not leave the thread at the wrong IRQL or a lock taken, or
// everything after it in the process would be reported too.
TEST_F(VerifierBehaviour, ThreadIsRestoredAfterARecordedViolation) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLockRaiseToDpc(&lock);
    KeReleaseSpinLock(&lock, DISPATCH_LEVEL); // should have restored PASSIVE_LEVEL
    EXPECT_TRUE(recorder_.Saw(cvsim::rules::SpinLockWrongIrql));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A callback that returns holding the lock: reported, and the lock is free for others.
    g_leftLock = &lock;
    WDFTIMER timer = MakeTimer(Device(), ReturnHoldingSpinLock);
    WdfTimerStart(timer, -10000);
    cvsim::Clock::AdvanceMs(1);
    EXPECT_TRUE(recorder_.Saw(cvsim::rules::CallbackSpinLock));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    bool taken = false;
    std::thread([&] {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
        taken = true;
        KeReleaseSpinLock(&lock, irql);
    }).join();
    EXPECT_TRUE(taken);
}

// Only an order seen in both directions is reported; a lock initialised again is a new lock, so a
// reused address does not inherit the order its previous lock had.
TEST_F(VerifierBehaviour, LockOrderReportsOnlyRealInversions) {
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    KMUTEX control;
    KeInitializeMutex(&control, 0);
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    auto nested = [](KSPIN_LOCK* outer, KSPIN_LOCK* inner) {
        KIRQL a = KeAcquireSpinLockRaiseToDpc(outer);
        KIRQL b = KeAcquireSpinLockRaiseToDpc(inner);
        KeReleaseSpinLock(inner, b);
        KeReleaseSpinLock(outer, a);
    };
    for (int i = 0; i < 3; ++i) {
        KeWaitForSingleObject(&control, Executive, KernelMode, FALSE, nullptr);
        nested(&first, &second);
        KeReleaseMutex(&control, FALSE);
    }
    nested(&first, &second);
    EXPECT_TRUE(recorder_.Reports().empty());

    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    nested(&second, &first);
    EXPECT_TRUE(recorder_.Reports().empty());

    nested(&first, &second);
    ASSERT_EQ(recorder_.Reports().size(), 1u);
    EXPECT_EQ(recorder_.Reports()[0].Rule, cvsim::rules::LockOrder);
}

VOID SleepTwoMs(WDFTIMER) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Not fatal unless asked: the slow callback is counted and named among the longest, in the
// summary that a command can read while it runs.
TEST_F(VerifierBehaviour, DispatchCallbackTimesAreCountedAndTheLongestKept) {
    cvsim::DpcTimes::SetLimit(std::chrono::milliseconds(1));
    WDFTIMER slow = MakeTimer(Device(), SleepTwoMs);
    WDFTIMER quick = MakeTimer(Device(), DoNothing);
    WdfTimerStart(quick, -10000);
    WdfTimerStart(slow, -20000);
    WdfTimerStart(quick, -30000);
    cvsim::Clock::AdvanceMs(5);
    EXPECT_TRUE(recorder_.Reports().empty());

    const cvsim::DpcTimeSummary summary = cvsim::DpcTimes::Snapshot();
    EXPECT_EQ(summary.Limit, std::chrono::milliseconds(1));
    EXPECT_EQ(summary.Callbacks, 2u);
    EXPECT_GE(summary.OverLimit, 1u);
    ASSERT_EQ(summary.Longest.size(), 2u);
    EXPECT_EQ(summary.Longest[0].Callback, "EvtTimerFunc");
    EXPECT_GE(summary.Longest[0].Time, std::chrono::milliseconds(2));
    EXPECT_EQ(summary.Longest[0].Counter, 20000);
    EXPECT_GE(summary.Longest[0].Time, summary.Longest[1].Time);
    const std::string text = cvsim::VerifierSummary();
    EXPECT_NE(text.find("2 timed"), std::string::npos) << text;
    EXPECT_NE(text.find("EvtTimerFunc"), std::string::npos) << text;
}

// Outside fatal mode the processor time is sampled, one callback in CpuSampleEvery per thread.
TEST_F(VerifierBehaviour, ProcessorTimeIsSampledOutsideFatalMode) {
    WDFTIMER timer = MakeTimer(Device(), DoNothing);
    constexpr uint32_t Callbacks = 10 * cvsim::DpcTimes::CpuSampleEvery;
    for (uint32_t i = 0; i < Callbacks; ++i) {
        WdfTimerStart(timer, -100);
        cvsim::Clock::Advance(cvsim::Clock::Frequency() / 100000);
    }
    const cvsim::DpcTimeSummary summary = cvsim::DpcTimes::Snapshot();
    EXPECT_EQ(summary.Callbacks, Callbacks);
    EXPECT_EQ(summary.CpuTimed, Callbacks / cvsim::DpcTimes::CpuSampleEvery);
}

// A block's end meets the guard page at the pool's 16-byte alignment; the slack between is
// checked, and the report says where the write landed.
TEST_F(VerifierBehaviour, SpecialPoolPlacesBlocksAgainstTheGuard) {
    cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::End);
    for (size_t size : {size_t{1}, size_t{16}, size_t{17}, size_t{4096}, size_t{5000}}) {
        auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, BufferTag));
        ASSERT_NE(block, nullptr);
        const size_t rounded = (size + 15) / 16 * 16;
        EXPECT_EQ((reinterpret_cast<uintptr_t>(block) + rounded) % 4096, 0u) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size;
        }
        if (rounded > size) {
            Poke(block, rounded - 1);
        }
        ExFreePoolWithTag(block, BufferTag);
        EXPECT_EQ(recorder_.Saw(cvsim::rules::PoolOverrun), rounded > size) << size;
        if (rounded > size) {
            EXPECT_NE(recorder_.Reports().back().Details.find("byte " + std::to_string(rounded - 1)),
                      std::string::npos)
                << recorder_.Reports().back().Details;
        }
        recorder_.Clear();
    }
}

// With the guard at the start, each block begins its page right behind the guard, and everything
// behind the block to the end of its page is checked at free: an overrun is still caught there.
TEST_F(VerifierBehaviour, SpecialPoolCanGuardTheStartOfBlocks) {
    cvsim::SpecialPool::SetPlacement(cvsim::GuardPlacement::Start);
    for (size_t size : {size_t{1}, size_t{17}, size_t{4096}, size_t{5000}}) {
        auto* block = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, BufferTag));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << size;
        const size_t pageEnd = (size + 4095) / 4096 * 4096;
        if (pageEnd > size) {
            Poke(block, pageEnd - 1);
        }
        ExFreePoolWithTag(block, BufferTag);
        EXPECT_EQ(recorder_.Saw(cvsim::rules::PoolOverrun), pageEnd > size) << size;
        recorder_.Clear();
    }
}

// A mapping kept after its block left the quarantine comes back for the next block of its shape
// zero-filled, whatever the old block held, and with the same placement against its guard, both
// when the freed block kept its pages (the budget is ample) and when they went back (none).
TEST_F(VerifierBehaviour, SpecialPoolReusesAMappingZeroedOnceOutOfTheQuarantine) {
    for (size_t budget : {size_t{64} << 20, size_t{0}})
        for (cvsim::GuardPlacement placement : {cvsim::GuardPlacement::End, cvsim::GuardPlacement::Start}) {
            cvsim::SpecialPool::SetKeptPagesBudget(budget);
            cvsim::SpecialPool::SetPlacement(placement);
            for (size_t size : {size_t{100}, size_t{5000}, size_t{20000}}) {
                UCHAR* block = BlockInAReusedMapping(size);
                ASSERT_NE(block, nullptr)
                    << size << (placement == cvsim::GuardPlacement::Start ? " start" : " end");
                for (size_t i = 0; i < size; ++i) {
                    ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size << ", budget " << budget;
                }
                const auto address = reinterpret_cast<uintptr_t>(block);
                if (placement == cvsim::GuardPlacement::Start) {
                    EXPECT_EQ(address % 4096, 0u) << size;
                } else {
                    EXPECT_EQ((address + (size + 15) / 16 * 16) % 4096, 0u) << size;
                }
                ExFreePoolWithTag(block, BufferTag);
            }
        }
    EXPECT_TRUE(recorder_.Reports().empty()) << recorder_.Reports().front().Rule;
}

// The framework drops every start that comes while a stop with wait runs, so the stop leaves the
// timer disarmed, and it returns TRUE because a start was dropped.
TEST_F(VerifierBehaviour, TimerStartDuringAStopWithWaitIsDropped) {
    WDFTIMER timer = MakeTimer(Device(), RearmWhileStopWaits);
    const StopOutcome outcome = StopWhileCallbackRearms(timer);
    EXPECT_FALSE(outcome.StillArmed);
    EXPECT_EQ(outcome.StopResult, TRUE);
    EXPECT_EQ(g_startsTaken.load(), 0);
    EXPECT_TRUE(recorder_.Reports().empty()) << recorder_.Reports().front().Rule;
    // Once the stop is over, a start is taken again.
    EXPECT_EQ(WdfTimerStart(timer, -10000), FALSE);
    EXPECT_TRUE(cvsim::Clock::IsTimerPending(timer));
    WdfTimerStop(timer, FALSE);
}

struct PASSIVE_PROBE {
    KIRQL CallbackIrql;
    KIRQL CleanupIrql;
    int Cleanups;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PASSIVE_PROBE, Probe)

VOID NoteCallbackIrql(WDFTIMER timer) {
    Probe(timer)->CallbackIrql = KeGetCurrentIrql();
}
VOID NoteCleanupIrql(WDFOBJECT object) {
    Probe(object)->CleanupIrql = KeGetCurrentIrql();
    ++Probe(object)->Cleanups;
}

// The execution level decides where callbacks run: a passive-level timer fires at PASSIVE_LEVEL,
// a timer that inherits fires at DISPATCH_LEVEL even under a passive parent (the framework reads
// only the timer's own level), and a passive-level object deleted at DISPATCH_LEVEL gets the
// cleanup of its whole subtree later, on the passive worker (virtual time runs it when the clock
// next moves).
TEST_F(VerifierBehaviour, ExecutionLevelIsHonoured) {
    auto make = [&](WDFOBJECT parent, WDF_EXECUTION_LEVEL level) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, NoteCallbackIrql);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PASSIVE_PROBE);
        attributes.ParentObject = parent;
        attributes.ExecutionLevel = level;
        attributes.EvtCleanupCallback = NoteCleanupIrql;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        Probe(timer)->CallbackIrql = static_cast<KIRQL>(0xFF); // not called yet
        return timer;
    };
    WDFTIMER passive = make(Device(), WdfExecutionLevelPassive);
    WDFTIMER inheriting = make(passive, WdfExecutionLevelInheritFromParent);
    WDFTIMER dispatch = make(Device(), WdfExecutionLevelInheritFromParent);
    for (WDFTIMER timer : {passive, inheriting, dispatch}) {
        WdfTimerStart(timer, -10000);
    }
    cvsim::Clock::AdvanceMs(1);
    EXPECT_EQ(Probe(passive)->CallbackIrql, PASSIVE_LEVEL);
    EXPECT_EQ(Probe(inheriting)->CallbackIrql, DISPATCH_LEVEL);
    EXPECT_EQ(Probe(dispatch)->CallbackIrql, DISPATCH_LEVEL);

    WdfObjectReference(passive); // keep the contexts readable after the delete
    WdfObjectReference(inheriting);
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDelete(passive); });
    EXPECT_EQ(Probe(passive)->Cleanups, 0);
    EXPECT_EQ(Probe(inheriting)->Cleanups, 0);
    cvsim::Clock::Advance(0);
    EXPECT_EQ(Probe(passive)->Cleanups, 1);
    EXPECT_EQ(Probe(passive)->CleanupIrql, PASSIVE_LEVEL);
    EXPECT_EQ(Probe(inheriting)->Cleanups, 1);
    EXPECT_EQ(Probe(inheriting)->CleanupIrql, PASSIVE_LEVEL);
    WdfObjectDereference(inheriting);
    WdfObjectDereference(passive);

    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDelete(dispatch); });
    EXPECT_TRUE(recorder_.Reports().empty());
}

} // namespace
