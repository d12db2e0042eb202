// Per-thread IRQL and the bookkeeping that lets the verifier check what a thread holds.
#include "core_internal.h"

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
    : irql_(irql), name_(callbackName), level_(irql), spinLocksAtEntry_(SpinLocksHeld()) {}

DriverCallScope::~DriverCallScope() {
    ThreadState& thread = ThisThread();
    if (SpinLocksHeld() > spinLocksAtEntry_) {
        VerifierViolation(rules::CallbackSpinLock, name_, "%d spin lock(s) still held",
                          SpinLocksHeld() - spinLocksAtEntry_);
        thread.SpinLocks.resize(static_cast<size_t>(spinLocksAtEntry_));
    }
    if (thread.Irql != level_) {
        VerifierViolation(rules::CallbackIrql, name_, "called at IRQL %u, returned at IRQL %u", level_,
                          thread.Irql);
    }
}

} // namespace cvsim
