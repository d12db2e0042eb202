// The calling thread's simulated IRQL, for system-side code and tests that act as the driver at a
// given level.
#pragma once

#include <ntddk.h>

#include <utility>

namespace cvsim {

KIRQL CurrentIrql();

// Sets the calling thread's IRQL for the scope and restores it afterwards.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL saved_;
};

// Runs function on the calling thread at irql.
template <class F> decltype(auto) RunAtIrql(KIRQL irql, F&& function) {
    IrqlScope scope(irql);
    return std::forward<F>(function)();
}

} // namespace cvsim
