// The choice of filter form from the processor's features, as the system reports them
// (ExIsProcessorFeaturePresent: never CPUID directly, so that the answer is the one the system
// enforces, with AVX reported only where the system saves its registers). The active set is
// written only at driver start or by a test between runs, and read by every converter step; it is
// written only when it changes, so repeated starts (a second device, a reload) never write while
// converters read. The SSE4.1 kernels' taps are laid out on the first choice that makes them
// usable, before any of them can run.
#include "filter_kernels.h"
#include "converter_filters.h"

namespace {

FilterKernelSet ActiveSet = FilterKernelsScalar;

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
            return ExIsProcessorFeaturePresent(PF_SSE4_1_INSTRUCTIONS_AVAILABLE);
        case FilterKernelsAvx2:
#ifdef CV_WITH_AVX2_KERNELS
            return ExIsProcessorFeaturePresent(PF_SSE4_1_INSTRUCTIONS_AVAILABLE) &&
                   ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE) &&
                   ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE);
#else
            return FALSE; // not built into this driver
#endif
    }
    return FALSE;
}

// PASSIVE_LEVEL, driver start.
//
// SSE4.1 for every filter where the processor has it: its interpolation and decimation kernels
// both beat the scalar forms, measured side by side in the same runs (bench/README.md, "Which
// set the driver runs"); cv_bench_dsp checks that again in every run and fails when the selected
// set is slower than scalar on any filter beyond the run's noise.
FilterKernelSet SelectFilterKernels(VOID) {
    const FilterKernelSet best =
        FilterKernelsSupported(FilterKernelsSse41) ? FilterKernelsSse41 : FilterKernelsScalar;
    if (best == FilterKernelsSse41) {
        PrepareSse41FilterTaps();
    }
    SetActive(best);
    return best;
}

// PASSIVE_LEVEL, no converter running.
NTSTATUS UseFilterKernels(FilterKernelSet Set) {
    if (!FilterKernelsSupported(Set)) {
        return STATUS_NOT_SUPPORTED;
    }
    // An AVX2 scope that cannot save the AVX state falls back to SSE4.1.
    if (Set != FilterKernelsScalar) {
        PrepareSse41FilterTaps();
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
