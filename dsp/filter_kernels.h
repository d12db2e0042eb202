// Which form of the converter filters runs: the scalar one, which every x64 processor can run, or
// an integer vector form the processor supports. All give the same results bit for bit, so the
// choice only changes the time spent in the engine callback. The driver chooses once at start;
// tests and benchmarks may force any set the processor supports.
//
// The AVX2 kernels use AVX registers, which kernel code may touch only inside a saved extended
// processor state: they run only in a FilterKernelScope that saved it, with the steps that take a
// kernel set, and check on entry that a scope has the state saved (an assertion, which the
// simulation's verifier reports). The engine callback saves no floating-point state, so the driver never runs
// them; tests and benchmarks do, to keep them correct and to measure what they would give.
#pragma once

#include "dsp_types.h"

typedef enum _FilterKernelSet {
    FilterKernelsScalar = 0,
    FilterKernelsSse41 = 1,
    FilterKernelsAvx2 = 2,
} FilterKernelSet;

// Any IRQL. Whether this processor can run Set (CPUID; for AVX2 also that the system enabled the
// AVX state).
BOOLEAN FilterKernelsSupported(FilterKernelSet Set);

// PASSIVE_LEVEL, at driver start before any stream runs. Makes the best set the processor
// supports the active one and returns it: SSE4.1 where present, else scalar. Never AVX2: the timer
// callback saves no floating-point state, and the AVX2 kernels would need the AVX state saved
// there; they stay for tests and benchmarks, which force them (bench/README.md gives their gain).
FilterKernelSet SelectFilterKernels(VOID);

// PASSIVE_LEVEL with no converter running (tests, benchmarks). STATUS_NOT_SUPPORTED, and no change,
// for a set this processor cannot run.
NTSTATUS UseFilterKernels(FilterKernelSet Set);

// Any IRQL.
FilterKernelSet ActiveFilterKernels(VOID);

typedef struct _FilterKernelScope {
    XSTATE_SAVE State;
    FilterKernelSet Kernels; // what converter steps inside the scope use
    BOOLEAN StateSaved;
} FilterKernelScope;

// Up to DISPATCH_LEVEL, on the thread that will run the converter steps. Opens converter work with
// the active set; for AVX2 saves the AVX state first, and if it cannot, the scope uses SSE4.1
// instead (same results, a little slower). Every Enter is matched by a Leave on the same thread,
// scopes nesting inside one another.
VOID EnterFilterKernelScope(FilterKernelScope* Scope);
VOID LeaveFilterKernelScope(FilterKernelScope* Scope);

// Any IRQL. Whether some FilterKernelScope holds the AVX state saved right now: the check the
// AVX2 kernels make on entry (with NT_ASSERT, which the simulation's verifier reports).
BOOLEAN AvxStateSavedByAScope(VOID);
