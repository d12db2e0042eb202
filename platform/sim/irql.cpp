// Per-thread IRQL and the bookkeeping that lets the verifier check what a thread holds.
#include "core_internal.h"

#include <algorithm>
#include <ctime>

namespace cvsim {

ThreadState& ThisThread() {
    thread_local ThreadState state;
    return state;
}

KIRQL CurrentIrql() {
    return ThisThread().Irql;
}

int SpinLocksHeld() {
    return static_cast<int>(ThisThread().SpinLocks.size());
}

IrqlScope::IrqlScope(KIRQL irql) : saved_(ThisThread().Irql) {
    ThisThread().Irql = irql;
}

IrqlScope::~IrqlScope() {
    ThisThread().Irql = saved_;
}

DriverCallScope::DriverCallScope(KIRQL irql, const char* callbackName)
    : irql_(irql), name_(callbackName), level_(irql), spinLocksAtEntry_(SpinLocksHeld()),
      mutexesAtEntry_(ThisThread().Mutexes.size()), extendedStatesAtEntry_(ThisThread().ExtendedStatesSaved) {
    if (level_ == DISPATCH_LEVEL) {
        cpuTimed_ = ShouldTimeDpcOnProcessor();
        if (cpuTimed_) {
            // The thread clock is read by a system call, and in a virtual machine the time the
            // processor spends away from the thread there (a context switch, the host taking the
            // virtual processor back) can be charged to the thread. So the read is bracketed by
            // real-time reads, and the processor time at start_ is taken as its highest possible
            // value: whatever the read returned plus all the real time that passed after it began.
            const auto beforeRead = std::chrono::steady_clock::now();
            const std::chrono::nanoseconds read = ThreadCpuTime();
            start_ = std::chrono::steady_clock::now();
            cpuStart_ = read + (start_ - beforeRead);
        } else {
            // CLOCK_MONOTONIC through the vDSO: no system call.
            start_ = std::chrono::steady_clock::now();
        }
    }
}

std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

DriverCallScope::~DriverCallScope() {
    if (level_ == DISPATCH_LEVEL) {
        const auto end = std::chrono::steady_clock::now();
        std::chrono::nanoseconds cpu(-1);
        if (cpuTimed_) {
            // The lowest processor time the thread can have had at end: the read less all the
            // real time its system call took. What is left is what the callback itself spent
            // between start_ and end, never what the two reads were charged.
            const std::chrono::nanoseconds read = ThreadCpuTime();
            const auto afterRead = std::chrono::steady_clock::now();
            cpu = std::max(read - (afterRead - end) - cpuStart_, std::chrono::nanoseconds(0));
        }
        RecordDpcTime(name_, end - start_, cpu);
    }
    ThreadState& thread = ThisThread();
    if (thread.WaitMustFollow) {
        thread.WaitMustFollow = false;
        VerifierViolation(rules::SetEventWaitWithoutWait, "KeSetEvent", "%s returned without waiting", name_);
    }
    if (SpinLocksHeld() > spinLocksAtEntry_) {
        VerifierViolation(rules::CallbackSpinLock, name_, "%d spin lock(s) still held",
                          SpinLocksHeld() - spinLocksAtEntry_);
        // Free the locks themselves too, so that the next thread to want one does not spin forever.
        for (size_t i = static_cast<size_t>(spinLocksAtEntry_); i < thread.SpinLocks.size(); ++i) {
            __atomic_store_n(thread.SpinLocks[i].Lock, 0, __ATOMIC_RELEASE);
        }
        thread.SpinLocks.resize(static_cast<size_t>(spinLocksAtEntry_));
    }
    if (thread.Mutexes.size() > mutexesAtEntry_) {
        VerifierViolation(rules::CallbackMutex, name_, "%zu mutex(es) still held, the last %p",
                          thread.Mutexes.size() - mutexesAtEntry_, thread.Mutexes.back());
    }
    if (thread.ExtendedStatesSaved > extendedStatesAtEntry_) {
        VerifierViolation(rules::CallbackExtendedState, name_, "%d saved state(s) not restored",
                          thread.ExtendedStatesSaved - extendedStatesAtEntry_);
    }
    if (thread.Irql != level_) {
        VerifierViolation(rules::CallbackIrql, name_, "called at IRQL %u, returned at IRQL %u", level_,
                          thread.Irql);
    }
}

} // namespace cvsim
