// The performance counter and the timer scheduler. In virtual time the counter moves only when the
// test advances it and due timers fire on the advancing thread; in real time the counter follows
// the monotonic clock at 10 MHz and a timer thread sleeps to each due time.
#include "core_internal.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <sys/prctl.h>

namespace cvsim {
namespace {

constexpr LONGLONG DefaultFrequency = 10'000'000;
constexpr LONGLONG RealFrequency = 10'000'000;
constexpr size_t DefaultHistoryLimit = 100'000;

using SteadyClock = std::chrono::steady_clock;

// The newest records of one kind, at most `limit` of them. Once full, a new record takes the
// oldest one's slot: every timer start and firing lands here, so keeping one costs no allocation.
template <class T> class History {
public:
    void Add(const T& record) {
        if (records_.size() < limit_) {
            records_.push_back(record); // not yet full, so nothing has wrapped: oldest is first
            return;
        }
        if (limit_ == 0) {
            return;
        }
        records_[oldest_] = record;
        oldest_ = (oldest_ + 1) % limit_;
    }
    // Oldest first.
    template <class F> void ForEach(F&& visit) const {
        for (size_t i = 0; i < records_.size(); ++i) {
            visit(records_[(oldest_ + i) % records_.size()]);
        }
    }
    void Clear() {
        records_.clear();
        oldest_ = 0;
    }
    void SetLimit(size_t limit) {
        std::rotate(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(oldest_),
                    records_.end());
        oldest_ = 0;
        if (records_.size() > limit) {
            records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(limit));
        }
        limit_ = limit;
    }

private:
    std::vector<T> records_;
    size_t oldest_ = 0; // non-zero only while full
    size_t limit_ = DefaultHistoryLimit;
};

struct Scheduler {
    std::mutex Mutex;
    std::condition_variable Changed; // timers armed, stopped, finished, or the thread told to quit
    std::vector<TimerPayload*> Timers;
    uint64_t NextSequence = 0;
    std::map<std::pair<WDFTIMER, uint64_t>, LONGLONG> Lateness;
    History<TimerStartRecord> Starts;
    History<TimerFiringRecord> Firings;

    // Clock.
    std::atomic<TimeMode> Mode{TimeMode::Virtual};
    std::atomic<LONGLONG> Frequency{DefaultFrequency};
    std::atomic<LONGLONG> VirtualCounter{0};
    LONGLONG RealBase = 0; // counter value at RealOrigin
    SteadyClock::time_point RealOrigin;

    // Real-time thread.
    std::thread Thread;
    bool ThreadQuit = false;
    // Firings begun whose reference on their timer is not yet dropped. A stop with wait returns once
    // the callback has run; the reference goes a moment later, and nothing may count objects before.
    int FiringsHoldingTimers = 0;

    // Moves on (under Mutex) with every change to what FirstDue reads: the timer list and a timer's
    // Pending, Deleted, Due and Sequence. NextDue, asked twice per engine step, answers from its
    // last answer while it has not moved, without the lock.
    std::atomic<uint64_t> TimersChanged{0};
};

void TimersChangedLocked(Scheduler& s) {
    s.TimersChanged.store(s.TimersChanged.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// This thread's last answer to NextDue and the change count it was read at. A change made
// meanwhile but not yet counted is one whose lock is still held: answering as before it is
// answering as if asked a moment earlier.
struct NextDueAnswer {
    uint64_t AtChange = 0;
    bool Valid = false;
    std::optional<LONGLONG> Due;
};

NextDueAnswer& LastNextDue() {
    thread_local NextDueAnswer last;
    return last;
}

// `first` is FirstDue(s), read under the lock just now.
void RememberNextDueLocked(const Scheduler& s, const TimerPayload* first) {
    NextDueAnswer& last = LastNextDue();
    last.AtChange = s.TimersChanged.load(std::memory_order_relaxed);
    last.Valid = true;
    last.Due = first != nullptr ? std::optional<LONGLONG>(first->Due) : std::nullopt;
}

Scheduler& Sched() {
    static Scheduler scheduler;
    return scheduler;
}

LONGLONG RealCounterLocked(const Scheduler& s) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - s.RealOrigin).count();
    return s.RealBase + static_cast<LONGLONG>(static_cast<__int128>(elapsed) * RealFrequency / 1'000'000'000);
}

SteadyClock::time_point RealTimeOf(const Scheduler& s, LONGLONG counter) {
    __int128 ns = static_cast<__int128>(counter - s.RealBase) * 1'000'000'000 / RealFrequency;
    return s.RealOrigin + std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// The pending timer that fires first: earliest due time, then earliest start.
TimerPayload* FirstDue(Scheduler& s) {
    TimerPayload* first = nullptr;
    for (TimerPayload* timer : s.Timers) {
        if (!timer->Pending || timer->Deleted) {
            continue;
        }
        if (first == nullptr || timer->Due < first->Due ||
            (timer->Due == first->Due && timer->Sequence < first->Sequence)) {
            first = timer;
        }
    }
    return first;
}

// Takes the timer off the queue and marks its callback as running, holding a framework reference
// for the length of the callback. Called with the scheduler locked.
bool BeginFiring(Scheduler& s, TimerPayload* timer, LONGLONG now) {
    timer->Pending = false;
    TimersChangedLocked(s);
    if (!TryReferenceObject(timer->Handle)) {
        return false;
    }
    ++timer->Running;
    ++timer->Firings;
    ++s.FiringsHoldingTimers;
    s.Firings.Add(TimerFiringRecord{timer->Handle, timer->Firings, timer->NominalDue, now});
    return true;
}

// Runs the callback on this thread at DISPATCH_LEVEL, then drops the firing's reference (which may
// destroy a timer deleted meanwhile, here and at this IRQL).
void RunCallback(Scheduler& s, TimerPayload* timer) {
    WDFTIMER handle = timer->Handle;
    PFN_WDF_TIMER callback = timer->Config.EvtTimerFunc;
    ThreadState& thread = ThisThread();
    thread.TimerCallbacks.push_back(handle);
    // A passive-level timer's callback runs on the framework's passive worker; here that is the
    // thread that fires timers, at PASSIVE_LEVEL.
    const KIRQL irql = timer->CallbackIrql;
    if (callback != nullptr) {
        CallDriver(irql, "EvtTimerFunc", [&] { callback(handle); });
    }
    thread.TimerCallbacks.pop_back();
    {
        std::lock_guard lock(s.Mutex);
        --timer->Running;
    }
    s.Changed.notify_all();
    NotifyWaiters();
    {
        IrqlScope atCallbackLevel(irql);
        DereferenceObject(handle, nullptr, __LINE__, __FILE__, "EvtTimerFunc");
    }
    {
        std::lock_guard lock(s.Mutex);
        --s.FiringsHoldingTimers;
    }
    s.Changed.notify_all();
    RunDeferredPassiveWork();
}

void RealTimeThread() {
    // The kernel's default timer slack (50 us) would make every expiry late by about that much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Scheduler& s = Sched();
    std::unique_lock lock(s.Mutex);
    while (!s.ThreadQuit) {
        TimerPayload* next = FirstDue(s);
        if (next == nullptr) {
            s.Changed.wait(lock);
            continue;
        }
        LONGLONG now = RealCounterLocked(s);
        if (now < next->Due) {
            s.Changed.wait_until(lock, RealTimeOf(s, next->Due));
            continue;
        }
        if (!BeginFiring(s, next, now)) {
            continue;
        }
        lock.unlock();
        RunCallback(s, next);
        lock.lock();
    }
}

} // namespace

void WaitUntilNoFiringHoldsATimer() {
    Scheduler& s = Sched();
    std::unique_lock lock(s.Mutex);
    s.Changed.wait(lock, [&] { return s.FiringsHoldingTimers == 0; });
}

namespace {

void StartThreadLocked(Scheduler& s) {
    s.ThreadQuit = false;
    s.Thread = std::thread(RealTimeThread);
}

} // namespace

LONGLONG HundredNsToCounts(ULONGLONG hundredNs, ULONGLONG frequency) {
    constexpr ULONGLONG PerSecond = 10'000'000;
    ULONGLONG whole = (hundredNs / PerSecond) * frequency;
    ULONGLONG part = ((hundredNs % PerSecond) * frequency + PerSecond - 1) / PerSecond;
    return static_cast<LONGLONG>(whole + part);
}

LONGLONG HundredNsFromCounts(LONGLONG counts) {
    LONGLONG frequency = PerformanceFrequency();
    if (frequency <= 0 || counts <= 0) {
        return 0;
    }
    auto c = static_cast<ULONGLONG>(counts);
    auto f = static_cast<ULONGLONG>(frequency);
    return static_cast<LONGLONG>((c / f) * 10'000'000 + ((c % f) * 10'000'000) / f);
}

LONGLONG PerformanceFrequency() {
    Scheduler& s = Sched();
    return s.Mode.load() == TimeMode::Real ? RealFrequency : s.Frequency.load();
}

LONGLONG PerformanceCounter() {
    Scheduler& s = Sched();
    if (s.Mode.load() == TimeMode::Virtual) {
        return s.VirtualCounter.load();
    }
    std::lock_guard lock(s.Mutex);
    return RealCounterLocked(s);
}

void RegisterTimer(TimerPayload* timer) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    s.Timers.push_back(timer);
    timer->Registered = true;
    TimersChangedLocked(s);
}

void UnregisterTimer(TimerPayload* timer) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    if (!timer->Registered) {
        return;
    }
    std::erase(s.Timers, timer);
    TimersChangedLocked(s);
    for (auto it = s.Lateness.begin(); it != s.Lateness.end();) {
        it = it->first.first == timer->Handle ? s.Lateness.erase(it) : std::next(it);
    }
    timer->Registered = false;
}

BOOLEAN StartTimer(TimerPayload* timer, LONGLONG dueTime, const char* call) {
    Scheduler& s = Sched();
    std::unique_lock lock(s.Mutex);
    LONGLONG now = s.Mode.load() == TimeMode::Real ? RealCounterLocked(s) : s.VirtualCounter.load();
    LONGLONG frequency = s.Mode.load() == TimeMode::Real ? RealFrequency : s.Frequency.load();
    LONGLONG due;
    if (dueTime <= 0) {
        due = now + HundredNsToCounts(static_cast<ULONGLONG>(-dueTime), static_cast<ULONGLONG>(frequency));
    } else {
        // Absolute system time, for a timer that is not high-resolution: 100 ns units since the
        // counter's zero.
        due = std::max(now,
                       HundredNsToCounts(static_cast<ULONGLONG>(dueTime), static_cast<ULONGLONG>(frequency)));
    }
    bool wasPending = timer->Pending;
    if (timer->Deleted) {
        s.Starts.Add(TimerStartRecord{timer->Handle, dueTime, now, 0, wasPending});
        WDFTIMER handle = timer->Handle;
        lock.unlock();
        VerifierViolation(rules::TimerStartWhileRunningDown, call, "timer %p", static_cast<void*>(handle));
        return FALSE;
    }
    if (timer->StopWaiting) {
        // The framework drops a start that comes while a stop with wait runs, so that the stop
        // leaves the timer disarmed; the stop reports the timer as having been queued.
        timer->StartAborted = true;
        s.Starts.Add(TimerStartRecord{timer->Handle, dueTime, now, 0, wasPending});
        return FALSE;
    }
    auto lateness = s.Lateness.find({timer->Handle, timer->Firings + 1});
    timer->NominalDue = due;
    timer->Due = due + (lateness != s.Lateness.end() ? lateness->second : 0);
    timer->Pending = true;
    timer->Sequence = ++s.NextSequence;
    TimersChangedLocked(s);
    s.Starts.Add(TimerStartRecord{timer->Handle, dueTime, now, due, wasPending});
    lock.unlock();
    s.Changed.notify_all();
    return wasPending ? TRUE : FALSE;
}

BOOLEAN StopTimer(TimerPayload* timer, bool wait, const char* call) {
    Scheduler& s = Sched();
    std::unique_lock lock(s.Mutex);
    bool wasPending = timer->Pending;
    timer->Pending = false;
    TimersChangedLocked(s);
    if (!wait) {
        return wasPending ? TRUE : FALSE;
    }
    if (timer->StopWaiting) {
        WDFTIMER handle = timer->Handle;
        lock.unlock();
        VerifierViolation(rules::TimerStopConcurrent, call, "timer %p", static_cast<void*>(handle));
        return wasPending ? TRUE : FALSE;
    }
    timer->StopWaiting = true;
    timer->StartAborted = false;
    const auto watchdog = SteadyClock::now() + WatchdogTimeout();
    while (timer->Running > 0) {
        if (s.Changed.wait_until(lock, watchdog) == std::cv_status::timeout && timer->Running > 0) {
            timer->StopWaiting = false;
            lock.unlock();
            VerifierViolation(rules::Deadlock, call, "timer callback still running after %lld ms",
                              static_cast<long long>(WatchdogTimeout().count()));
            return wasPending ? TRUE : FALSE;
        }
    }
    timer->StopWaiting = false;
    const bool aborted = timer->StartAborted;
    timer->StartAborted = false;
    return wasPending || aborted ? TRUE : FALSE;
}

bool InOwnCallback(WDFTIMER timer) {
    const auto& callbacks = ThisThread().TimerCallbacks;
    return std::find(callbacks.begin(), callbacks.end(), timer) != callbacks.end();
}

// Runs at PASSIVE_LEVEL: a timer is disposed there (deferred to the passive worker when deleted
// above it). The framework waits for a running callback; from a passive callback of the timer itself
// that wait could never end.
void TimerPayload::OnDelete(WDFOBJECT) {
    {
        Scheduler& s = Sched();
        std::lock_guard lock(s.Mutex);
        Deleted = true;
        Pending = false;
        TimersChangedLocked(s);
    }
    if (InOwnCallback(Handle)) {
        VerifierViolation(rules::TimerDeletedInOwnCallback, "WdfObjectDelete", "timer %p",
                          static_cast<void*>(Handle));
        return;
    }
    StopTimer(this, true, "WdfObjectDelete");
}

TimerPayload::~TimerPayload() {
    UnregisterTimer(this);
}

void StopRealTimeThread() {
    Scheduler& s = Sched();
    std::thread thread;
    {
        std::lock_guard lock(s.Mutex);
        s.ThreadQuit = true;
        thread.swap(s.Thread);
    }
    s.Changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void ResetClock() {
    StopRealTimeThread();
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    s.Mode = TimeMode::Virtual;
    s.Frequency = DefaultFrequency;
    s.VirtualCounter = 0;
    s.Lateness.clear();
    s.Starts.Clear();
    s.Firings.Clear();
    s.Starts.SetLimit(DefaultHistoryLimit);
    s.Firings.SetLimit(DefaultHistoryLimit);
    s.NextSequence = 0;
    TimersChangedLocked(s);
}

// ---- Clock API ----

TimeMode Clock::Mode() {
    return Sched().Mode.load();
}

void Clock::UseVirtualTime() {
    Scheduler& s = Sched();
    if (s.Mode.load() == TimeMode::Virtual) {
        return;
    }
    StopRealTimeThread();
    std::lock_guard lock(s.Mutex);
    s.VirtualCounter = RealCounterLocked(s);
    s.Frequency = RealFrequency;
    s.Mode = TimeMode::Virtual;
}

void Clock::UseRealTime() {
    Scheduler& s = Sched();
    if (s.Mode.load() == TimeMode::Real) {
        return;
    }
    std::lock_guard lock(s.Mutex);
    // Pending due times were computed at the virtual frequency; carry them over to the real one.
    LONGLONG now = s.VirtualCounter.load();
    LONGLONG frequency = std::max<LONGLONG>(s.Frequency.load(), 1);
    auto toReal = [&](LONGLONG counter) {
        return static_cast<LONGLONG>(static_cast<__int128>(counter) * RealFrequency / frequency);
    };
    s.RealBase = toReal(now);
    for (TimerPayload* timer : s.Timers) {
        timer->Due = s.RealBase + toReal(timer->Due - now);
        timer->NominalDue = s.RealBase + toReal(timer->NominalDue - now);
    }
    TimersChangedLocked(s);
    s.RealOrigin = SteadyClock::now();
    s.Mode = TimeMode::Real;
    StartThreadLocked(s);
}

void Clock::SetFrequency(LONGLONG countsPerSecond) {
    Scheduler& s = Sched();
    if (s.Mode.load() != TimeMode::Virtual || countsPerSecond < 0) {
        VerifierViolation(rules::InvalidParameter, "Clock::SetFrequency", "%lld counts per second in %s time",
                          static_cast<long long>(countsPerSecond),
                          s.Mode.load() == TimeMode::Virtual ? "virtual" : "real");
        return;
    }
    s.Frequency = countsPerSecond;
}

LONGLONG Clock::Frequency() {
    return PerformanceFrequency();
}

LONGLONG Clock::Counter() {
    return PerformanceCounter();
}

void Clock::Advance(LONGLONG counts) {
    AdvanceTo(Sched().VirtualCounter.load() + counts);
}

void Clock::AdvanceMs(uint64_t milliseconds) {
    auto frequency = static_cast<ULONGLONG>(PerformanceFrequency());
    Advance(static_cast<LONGLONG>((milliseconds / 1000) * frequency +
                                  ((milliseconds % 1000) * frequency) / 1000));
}

void Clock::AdvanceTo(LONGLONG target) {
    Scheduler& s = Sched();
    static constexpr const char* call = "Clock::AdvanceTo";
    if (s.Mode.load() != TimeMode::Virtual) {
        VerifierViolation(rules::InvalidParameter, call, "the clock is in real time");
        return;
    }
    if (CurrentIrql() != PASSIVE_LEVEL || SpinLocksHeld() != 0) {
        VerifierViolation(rules::IrqlTooHigh, call, "advancing at IRQL %u holding %d spin lock(s)",
                          CurrentIrql(), SpinLocksHeld());
    }
    std::unique_lock lock(s.Mutex);
    for (;;) {
        TimerPayload* next = FirstDue(s);
        if (next == nullptr || next->Due > target) {
            // The engine asks next when the next timer is due: it is this one.
            RememberNextDueLocked(s, next);
            break;
        }
        LONGLONG now = std::max(s.VirtualCounter.load(), next->Due);
        s.VirtualCounter = now;
        if (!BeginFiring(s, next, now)) {
            continue;
        }
        lock.unlock();
        RunCallback(s, next);
        lock.lock();
    }
    if (target > s.VirtualCounter.load()) {
        s.VirtualCounter = target;
    }
    lock.unlock();
    // Virtual time lets the passive worker run too, also when no timer fired.
    RunDeferredPassiveWork();
}

std::optional<LONGLONG> Clock::NextDue() {
    Scheduler& s = Sched();
    NextDueAnswer& last = LastNextDue();
    if (last.Valid && s.TimersChanged.load(std::memory_order_acquire) == last.AtChange) {
        return last.Due;
    }
    std::lock_guard lock(s.Mutex);
    RememberNextDueLocked(s, FirstDue(s));
    return last.Due;
}

void Clock::InjectLateness(WDFTIMER timer, uint64_t firing, LONGLONG counts) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    s.Lateness[{timer, firing}] = counts;
    // Applies to an expiry already queued when it is the one meant.
    for (TimerPayload* payload : s.Timers) {
        if (payload->Handle == timer && payload->Pending && payload->Firings + 1 == firing) {
            payload->Due = payload->NominalDue + counts;
        }
    }
    TimersChangedLocked(s);
}

std::vector<TimerStartRecord> Clock::TimerStarts(WDFTIMER timer) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    std::vector<TimerStartRecord> records;
    s.Starts.ForEach([&](const TimerStartRecord& record) {
        if (timer == nullptr || record.Timer == timer) {
            records.push_back(record);
        }
    });
    return records;
}

std::vector<TimerFiringRecord> Clock::TimerFirings(WDFTIMER timer) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    std::vector<TimerFiringRecord> records;
    s.Firings.ForEach([&](const TimerFiringRecord& record) {
        if (timer == nullptr || record.Timer == timer) {
            records.push_back(record);
        }
    });
    return records;
}

namespace {

// One field of a timer the clock knows, read under the scheduler lock; `unknown` for another.
template <typename Field> auto ReadTimer(WDFTIMER timer, Field TimerPayload::*field, Field unknown) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    for (const TimerPayload* payload : s.Timers) {
        if (payload->Handle == timer) {
            return payload->*field;
        }
    }
    return unknown;
}

} // namespace

uint64_t Clock::TimerFiringCount(WDFTIMER timer) {
    return ReadTimer(timer, &TimerPayload::Firings, uint64_t{0});
}

void Clock::ClearTimerHistory() {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    s.Starts.Clear();
    s.Firings.Clear();
}

void Clock::SetTimerHistoryLimit(size_t records) {
    Scheduler& s = Sched();
    std::lock_guard lock(s.Mutex);
    s.Starts.SetLimit(records);
    s.Firings.SetLimit(records);
}

bool Clock::IsTimerPending(WDFTIMER timer) {
    return ReadTimer(timer, &TimerPayload::Pending, false);
}

bool Clock::IsTimerStopWaiting(WDFTIMER timer) {
    return ReadTimer(timer, &TimerPayload::StopWaiting, false);
}

} // namespace cvsim
