// Spin locks, the kernel mutex and events. Their state lives in the driver's own storage
// (KSPIN_LOCK, the opaque dispatcher header) and is touched only through atomics, so a lock
// embedded in a context needs no teardown when the context goes. Waiters sleep on one
// system-wide condition variable that every state change wakes.
#include "core_internal.h"

#include <thread>

namespace cvsim {
namespace {

// Owner tokens: one distinct non-zero value per thread.
uintptr_t ThreadToken() {
    return reinterpret_cast<uintptr_t>(&ThisThread());
}

// Layout of the dispatcher header storage (three slots, as wide as the platform's header). A
// mutex keeps its level in the first slot of its own storage after the header.
constexpr ULONG_PTR MutexMagic = 0x4d55544558ULL; // "MUTEX"
constexpr ULONG_PTR EventMagic = 0x4556454e54ULL; // "EVENT"
enum HeaderSlot { SlotMagic = 0, SlotOwnerOrSignal = 1, SlotRecursionOrType = 2 };

ULONG_PTR Load(const DISPATCHER_HEADER_STORAGE& header, HeaderSlot slot) {
    return __atomic_load_n(&header.Opaque[slot], __ATOMIC_ACQUIRE);
}
void Store(DISPATCHER_HEADER_STORAGE& header, HeaderSlot slot, ULONG_PTR value) {
    __atomic_store_n(&header.Opaque[slot], value, __ATOMIC_RELEASE);
}
bool CompareExchange(DISPATCHER_HEADER_STORAGE& header, HeaderSlot slot, ULONG_PTR expected,
                     ULONG_PTR desired) {
    return __atomic_compare_exchange_n(&header.Opaque[slot], &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

struct WaitState {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::atomic<std::chrono::milliseconds::rep> WatchdogMs{120000};
};

WaitState& Waits() {
    static WaitState state;
    return state;
}

std::optional<std::chrono::nanoseconds> TimeoutOf(PLARGE_INTEGER timeout) {
    if (timeout == nullptr) {
        return std::nullopt;
    }
    if (timeout->QuadPart >= 0) {
        // An absolute time: the simulation's system time starts with the counter, so any absolute
        // time at or before now is already due; treat the rest like a relative wait.
        LONGLONG nowHundredNs = HundredNsFromCounts(PerformanceCounter());
        LONGLONG remaining = timeout->QuadPart - nowHundredNs;
        return std::chrono::nanoseconds(remaining > 0 ? remaining * 100 : 0);
    }
    return std::chrono::nanoseconds(-timeout->QuadPart * 100);
}

// The one spin lock whose acquisitions are counted (SpinLockCount), and its count.
std::atomic<const void*> WatchedSpinLock{nullptr};
std::atomic<uint64_t> WatchedSpinLockAcquisitions{0};

void CountIfWatched(const KSPIN_LOCK* spinLock) {
    if (WatchedSpinLock.load(std::memory_order_relaxed) == spinLock) {
        WatchedSpinLockAcquisitions.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

void SpinLockCount::Watch(const KSPIN_LOCK* spinLock) {
    WatchedSpinLock.store(nullptr, std::memory_order_relaxed);
    WatchedSpinLockAcquisitions.store(0, std::memory_order_relaxed);
    WatchedSpinLock.store(spinLock, std::memory_order_relaxed);
}

uint64_t SpinLockCount::Acquisitions() {
    return WatchedSpinLockAcquisitions.load(std::memory_order_relaxed);
}

void NotifyWaiters() {
    std::lock_guard lock(Waits().Mutex);
    Waits().Changed.notify_all();
}

std::chrono::milliseconds WatchdogTimeout() {
    return std::chrono::milliseconds(Waits().WatchdogMs.load());
}

void System::SetWatchdog(std::chrono::milliseconds timeout) {
    Waits().WatchdogMs = timeout.count();
}

bool WaitUntil(const std::function<bool()>& ready, const char* call,
               std::optional<std::chrono::nanoseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point watchdog = start + WatchdogTimeout();
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        deadline = start + std::chrono::duration_cast<Clock::duration>(*timeout);
    }
    std::unique_lock lock(Waits().Mutex);
    while (!ready()) {
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            return false;
        }
        if (now >= watchdog) {
            lock.unlock();
            VerifierViolation(rules::Deadlock, call, "still waiting after %lld ms",
                              static_cast<long long>(WatchdogTimeout().count()));
            return false;
        }
        // The bounded sleep also covers state that changes without a notification (a spin lock).
        Clock::time_point wake = std::min(now + std::chrono::milliseconds(1), watchdog);
        if (deadline) {
            wake = std::min(wake, *deadline);
        }
        Waits().Changed.wait_until(lock, wake);
    }
    return true;
}

namespace kernel {

VOID KeInitializeSpinLock(PCV_DRIVER_GLOBALS globals, PKSPIN_LOCK spinLock) {
    CheckModule(globals, "KeInitializeSpinLock");
    ForgetLock(spinLock);
    __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PCV_DRIVER_GLOBALS globals, PKSPIN_LOCK spinLock) {
    static constexpr const char* call = "KeAcquireSpinLockRaiseToDpc";
    CheckModule(globals, call);
    CountIfWatched(spinLock);
    ThreadState& thread = ThisThread();
    if (thread.Irql > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", thread.Irql);
    }
    const uintptr_t me = ThreadToken();
    if (__atomic_load_n(spinLock, __ATOMIC_RELAXED) == me) {
        VerifierViolation(rules::SpinLockRecursion, call, "lock %p already held by this thread",
                          static_cast<void*>(spinLock));
        // Carry on as if acquired again; the release of the outer hold will be reported if any.
        KIRQL previous = thread.Irql;
        thread.Irql = DISPATCH_LEVEL;
        thread.SpinLocks.push_back({spinLock, previous});
        return previous;
    }
    CheckLockOrder(spinLock, "spin lock", call);
    KIRQL previous = thread.Irql;
    thread.Irql = DISPATCH_LEVEL;
    ULONG_PTR expected = 0;
    // Spin lock sections are short: spin, then yield to a holder that was preempted, and only after
    // the watchdog call it a lock that never frees. Sleeping here would make every contended
    // acquisition as slow as the sleep.
    if (__atomic_compare_exchange_n(spinLock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // Uncontended: the engine takes this lock about twice per frame, so no clock read here.
        thread.SpinLocks.push_back({spinLock, previous});
        return previous;
    }
    expected = 0;
    uint64_t attempts = 0;
    auto since = std::chrono::steady_clock::now();
    while (!__atomic_compare_exchange_n(spinLock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        ++attempts;
        if (attempts % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        std::this_thread::yield();
        if (attempts % 65536 == 0 && std::chrono::steady_clock::now() - since > WatchdogTimeout()) {
            VerifierViolation(
                rules::Deadlock, call, "spin lock %p held by another thread for more than %lld ms",
                static_cast<void*>(spinLock), static_cast<long long>(WatchdogTimeout().count()));
            since = std::chrono::steady_clock::now();
        }
    }
    thread.SpinLocks.push_back({spinLock, previous});
    return previous;
}

VOID KeReleaseSpinLock(PCV_DRIVER_GLOBALS globals, PKSPIN_LOCK spinLock, KIRQL newIrql) {
    static constexpr const char* call = "KeReleaseSpinLock";
    CheckModule(globals, call);
    ThreadState& thread = ThisThread();
    auto held = std::find_if(thread.SpinLocks.rbegin(), thread.SpinLocks.rend(),
                             [&](const ThreadState::HeldSpinLock& h) { return h.Lock == spinLock; });
    if (held == thread.SpinLocks.rend()) {
        VerifierViolation(rules::SpinLockNotOwner, call, "lock %p is not held by this thread",
                          static_cast<void*>(spinLock));
        // The release still lowers the IRQL as asked, or the thread stays raised for good.
        thread.Irql = newIrql;
        return;
    }
    if (thread.Irql != DISPATCH_LEVEL) {
        VerifierViolation(rules::SpinLockWrongIrql, call, "released at IRQL %u, expected DISPATCH_LEVEL",
                          thread.Irql);
    } else if (newIrql != held->PreviousIrql) {
        VerifierViolation(rules::SpinLockWrongIrql, call, "restores IRQL %u, acquired at IRQL %u", newIrql,
                          held->PreviousIrql);
    }
    // Once reported, go back to the IRQL of the acquisition: a thread left at the wrong IRQL would
    // turn everything it does afterwards into further, misleading reports.
    newIrql = held->PreviousIrql;
    bool recursiveHold =
        std::count_if(thread.SpinLocks.begin(), thread.SpinLocks.end(),
                      [&](const ThreadState::HeldSpinLock& h) { return h.Lock == spinLock; }) > 1;
    thread.SpinLocks.erase(std::next(held).base());
    if (!recursiveHold) {
        __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE);
    }
    thread.Irql = newIrql;
}

VOID KeInitializeMutex(PCV_DRIVER_GLOBALS globals, PRKMUTEX mutex, ULONG level) {
    CheckModule(globals, "KeInitializeMutex");
    ForgetLock(mutex);
    DISPATCHER_HEADER_STORAGE& header = mutex->Header;
    Store(header, SlotOwnerOrSignal, 0);
    Store(header, SlotRecursionOrType, 0);
    __atomic_store_n(&mutex->MutantOpaque[0], ULONG_PTR{level}, __ATOMIC_RELEASE);
    Store(header, SlotMagic, MutexMagic);
}

LONG KeReleaseMutex(PCV_DRIVER_GLOBALS globals, PRKMUTEX mutex, BOOLEAN wait) {
    static constexpr const char* call = "KeReleaseMutex";
    CheckModule(globals, call);
    (void)wait;
    DISPATCHER_HEADER_STORAGE& header = mutex->Header;
    if (Load(header, SlotMagic) != MutexMagic) {
        VerifierViolation(rules::InvalidParameter, call, "%p is not an initialised mutex",
                          static_cast<void*>(mutex));
        return 0;
    }
    if (ThisThread().Irql > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", ThisThread().Irql);
    }
    if (Load(header, SlotOwnerOrSignal) != ThreadToken()) {
        VerifierViolation(rules::MutexNotOwner, call, "mutex %p", static_cast<void*>(mutex));
        return 0;
    }
    ULONG_PTR recursion = Load(header, SlotRecursionOrType);
    if (recursion > 1) {
        Store(header, SlotRecursionOrType, recursion - 1);
        return 0;
    }
    Store(header, SlotRecursionOrType, 0);
    Store(header, SlotOwnerOrSignal, 0);
    std::erase(ThisThread().Mutexes, static_cast<const void*>(mutex));
    NotifyWaiters();
    return 0;
}

VOID KeInitializeEvent(PCV_DRIVER_GLOBALS globals, PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    CheckModule(globals, "KeInitializeEvent");
    DISPATCHER_HEADER_STORAGE& header = event->Header;
    Store(header, SlotOwnerOrSignal, state ? 1 : 0);
    Store(header, SlotRecursionOrType, static_cast<ULONG_PTR>(type));
    Store(header, SlotMagic, EventMagic);
}

static bool CheckEvent(PRKEVENT event, const char* call) {
    if (Load(event->Header, SlotMagic) != EventMagic) {
        VerifierViolation(rules::InvalidParameter, call, "%p is not an initialised event",
                          static_cast<void*>(event));
        return false;
    }
    return true;
}

VOID KeClearEvent(PCV_DRIVER_GLOBALS globals, PRKEVENT event) {
    CheckModule(globals, "KeClearEvent");
    if (CheckEvent(event, "KeClearEvent")) {
        Store(event->Header, SlotOwnerOrSignal, 0);
    }
}

LONG KeSetEvent(PCV_DRIVER_GLOBALS globals, PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    CheckModule(globals, "KeSetEvent");
    (void)increment;
    if (!CheckEvent(event, "KeSetEvent")) {
        return 0;
    }
    // With Wait = TRUE the platform returns with the dispatcher database still locked, so that the
    // caller can go straight into a wait: anything else the caller does first is a fault.
    ThisThread().WaitMustFollow = wait != FALSE;
    LONG previous = static_cast<LONG>(
        __atomic_exchange_n(&event->Header.Opaque[SlotOwnerOrSignal], ULONG_PTR{1}, __ATOMIC_ACQ_REL));
    NotifyWaiters();
    return previous;
}

LONG KeReadStateEvent(PCV_DRIVER_GLOBALS globals, PRKEVENT event) {
    CheckModule(globals, "KeReadStateEvent");
    if (!CheckEvent(event, "KeReadStateEvent")) {
        return 0;
    }
    return static_cast<LONG>(Load(event->Header, SlotOwnerOrSignal));
}

NTSTATUS KeWaitForSingleObject(PCV_DRIVER_GLOBALS globals, PVOID object, KWAIT_REASON waitReason,
                               KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout) {
    static constexpr const char* call = "KeWaitForSingleObject";
    CheckModule(globals, call);
    (void)waitReason;
    (void)waitMode;
    (void)alertable;
    ThreadState& thread = ThisThread();
    thread.WaitMustFollow = false;
    const bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    if (mayBlock && thread.Irql >= DISPATCH_LEVEL) {
        VerifierViolation(rules::WaitAtDispatch, call, "waiting at IRQL %u with %s", thread.Irql,
                          timeout == nullptr ? "no time-out" : "a time-out");
    }
    auto& header = static_cast<KMUTEX*>(object)->Header;
    const ULONG_PTR magic = Load(header, SlotMagic);
    if (magic == MutexMagic) {
        if (!thread.SpinLocks.empty()) {
            VerifierViolation(rules::MutexUnderSpinLock, call, "mutex %p while holding spin lock %p", object,
                              static_cast<void*>(thread.SpinLocks.back().Lock));
        }
        const uintptr_t me = ThreadToken();
        if (Load(header, SlotOwnerOrSignal) == me) {
            // The kernel mutex is recursive: the owner may wait on it again, and releases it as often.
            Store(header, SlotRecursionOrType, Load(header, SlotRecursionOrType) + 1);
            return STATUS_SUCCESS;
        }
        if (mayBlock) { // a try that cannot block cannot deadlock either
            CheckLockOrder(object, "mutex", call);
        }
        auto tryAcquire = [&] {
            if (CompareExchange(header, SlotOwnerOrSignal, 0, me)) {
                Store(header, SlotRecursionOrType, 1);
                return true;
            }
            return false;
        };
        if (!WaitUntil(tryAcquire, call, TimeoutOf(timeout))) {
            return STATUS_TIMEOUT;
        }
        thread.Mutexes.push_back(object);
        return STATUS_SUCCESS;
    }
    if (magic == EventMagic) {
        const bool synchronization = Load(header, SlotRecursionOrType) == SynchronizationEvent;
        auto signalled = [&] {
            if (synchronization) {
                return CompareExchange(header, SlotOwnerOrSignal, 1, 0);
            }
            return Load(header, SlotOwnerOrSignal) != 0;
        };
        return WaitUntil(signalled, call, TimeoutOf(timeout)) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    VerifierViolation(rules::InvalidParameter, call, "%p is not an initialised mutex or event", object);
    return STATUS_INVALID_PARAMETER;
}

} // namespace kernel
} // namespace cvsim
