// The simulation's kernel routines bound into this test program's import table for a test's
// duration (see kernel_only_module.h).
#pragma once

#include <gtest/gtest.h>

#include "cvsim/system.h"
#include "kernel_only_module.h"

namespace dsptest {

class KernelBinding {
public:
    KernelBinding() { EXPECT_EQ(system_.Load(&KernelOnlyModuleEntry, {}, &module_), STATUS_SUCCESS); }
    ~KernelBinding() {
        if (module_ != nullptr) {
            system_.Unload(module_);
        }
    }
    KernelBinding(const KernelBinding&) = delete;
    KernelBinding& operator=(const KernelBinding&) = delete;

private:
    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

} // namespace dsptest
