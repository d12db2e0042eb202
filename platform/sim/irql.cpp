// Per-thread IRQL and the bookkeeping that lets the verifier check what a thread holds.
#include "core_internal.h"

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
            cpuStart_ = ThreadCpuTime();
        }
        // CLOCK_MONOTONIC through the vDSO: no system call.
        start_ = std::chrono::steady_clock::now();
    }
}

std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

DriverCallScope::~DriverCallScope() {
    if (level_ == DISPATCH_LEVEL) {
        const auto wall = std::chrono::steady_clock::now() - start_;
        RecordDpcTime(name_, wall, cpuTimed_ ? ThreadCpuTime() - cpuStart_ : std::chrono::nanoseconds(-1));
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
