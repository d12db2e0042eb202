// The choice of filter form from the processor's features: CPUID leaf 1 reports SSE4.1 (ECX bit
// 19), AVX (ECX bit 28) and that the system saves extended state (OSXSAVE, ECX bit 27); leaf 7
// reports AVX2 (EBX bit 5). The active set is written only at driver start or by a test between
// runs, and read by every converter step; it is written only when it changes, so repeated starts
// (a second device, a reload) never write while converters read.
#include <intrin.h>

#include "filter_kernels.h"

namespace {

enum : int { CpuidEbx = 1, CpuidEcx = 2 };
constexpr unsigned int Leaf1EcxSse41 = 1u << 19;
#ifdef CV_WITH_AVX2_KERNELS
constexpr unsigned int Leaf1EcxOsXsave = 1u << 27;
constexpr unsigned int Leaf1EcxAvx = 1u << 28;
constexpr unsigned int Leaf7EbxAvx2 = 1u << 5;
#endif

FilterKernelSet ActiveSet = FilterKernelsScalar;

unsigned int CpuidRegister(int Leaf, int Register) {
    int registers[4] = {0, 0, 0, 0};
    __cpuidex(registers, 0, 0);
    if (registers[0] < Leaf) {
        return 0;
    }
    __cpuidex(registers, Leaf, 0);
    return static_cast<unsigned int>(registers[Register]);
}

BOOLEAN HasAll(unsigned int Bits, unsigned int Wanted) {
    return (Bits & Wanted) == Wanted ? TRUE : FALSE;
}

VOID SetActive(FilterKernelSet Set) {
    if (ActiveSet != Set) {
        ActiveSet = Set;
    }
}

} // namespace

// Any IRQL.
BOOLEAN FilterKernelsSupported(FilterKernelSet Set) {
    switch (Set) {
        case FilterKernelsScalar:
            return TRUE;
        case FilterKernelsSse41:
            return HasAll(CpuidRegister(1, CpuidEcx), Leaf1EcxSse41);
        case FilterKernelsAvx2:
#ifdef CV_WITH_AVX2_KERNELS
            return HasAll(CpuidRegister(1, CpuidEcx), Leaf1EcxSse41 | Leaf1EcxOsXsave | Leaf1EcxAvx) &&
                   HasAll(CpuidRegister(7, CpuidEbx), Leaf7EbxAvx2);
#else
            return FALSE; // not built into this driver
#endif
    }
    return FALSE;
}

// PASSIVE_LEVEL, driver start.
FilterKernelSet SelectFilterKernels(VOID) {
    const FilterKernelSet best =
        FilterKernelsSupported(FilterKernelsSse41) ? FilterKernelsSse41 : FilterKernelsScalar;
    SetActive(best);
    return best;
}

// PASSIVE_LEVEL, no converter running.
NTSTATUS UseFilterKernels(FilterKernelSet Set) {
    if (!FilterKernelsSupported(Set)) {
        return STATUS_NOT_SUPPORTED;
    }
    SetActive(Set);
    return STATUS_SUCCESS;
}

// Any IRQL.
FilterKernelSet ActiveFilterKernels(VOID) {
    return ActiveSet;
}

// Scopes open at this moment that saved the AVX state, on any thread. The platform has no routine
// that tells whether the calling thread saved it, so this count of the driver's own is what the
// AVX2 kernels check: it catches a kernel entered while no scope has the state saved, though not
// one entered on a thread other than the scope's.
static LONG volatile AvxStateScopesOpen = 0;

// Up to DISPATCH_LEVEL.
VOID EnterFilterKernelScope(FilterKernelScope* Scope) {
    Scope->Kernels = ActiveSet;
    Scope->StateSaved = FALSE;
    if (Scope->Kernels == FilterKernelsAvx2) {
        if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &Scope->State))) {
            Scope->StateSaved = TRUE;
            InterlockedIncrement(&AvxStateScopesOpen);
        } else {
            Scope->Kernels = FilterKernelsSse41;
        }
    }
}

// Up to DISPATCH_LEVEL, the thread that entered the scope.
VOID LeaveFilterKernelScope(FilterKernelScope* Scope) {
    if (Scope->StateSaved) {
        InterlockedDecrement(&AvxStateScopesOpen);
        KeRestoreExtendedProcessorState(&Scope->State);
        Scope->StateSaved = FALSE;
    }
}

// Any IRQL.
BOOLEAN AvxStateSavedByAScope(VOID) {
    return ReadNoFence(&AvxStateScopesOpen) > 0;
}
