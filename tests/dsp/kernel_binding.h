// The simulation's kernel routines bound into this test program's import table for a test's
// duration, as a module's loader stub would bind them: what the AVX2 filter kernels (the saved
// extended state) and the driver-start kernel choice need.
#pragma once

#include <gtest/gtest.h>

#include "cvsim/system.h"

namespace dsptest {

inline NTSTATUS KernelOnlyModuleEntry(const CV_SYSTEM_BINDING* system, PDRIVER_OBJECT, PUNICODE_STRING) {
    PCV_DRIVER_GLOBALS globals = nullptr;
    NTSTATUS status =
        system->BindLibrary(system, "ntoskrnl", 10, 0, (const void**)&CvKernelFunctions, &globals);
    if (NT_SUCCESS(status)) {
        CvDriverGlobals = globals;
    }
    return status;
}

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
