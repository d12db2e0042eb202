// An entry that binds only the simulation's kernel routines into this program's import table, as a
// module's loader stub would: what the AVX2 filter kernels (the saved extended state) and the
// driver-start kernel choice need. Shared by the dsp tests and the converter benchmarks.
#pragma once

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

} // namespace dsptest
