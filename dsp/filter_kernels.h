// Which form of the converter filters runs: the scalar one, which every x64 processor can run, or
// an integer vector form the processor supports. All give the same results bit for bit, so the
// choice only changes the time spent in the engine callback. The driver chooses once at start;
// tests and benchmarks may force any set the processor supports.
#pragma once

#include "dsp_types.h"

typedef enum _FilterKernelSet {
    FilterKernelsScalar = 0,
    FilterKernelsSse41 = 1,
} FilterKernelSet;

// Any IRQL. Whether this processor can run Set (CPUID).
BOOLEAN FilterKernelsSupported(FilterKernelSet Set);

// PASSIVE_LEVEL, at driver start before any stream runs. Makes the best set the processor
// supports the active one and returns it.
FilterKernelSet SelectFilterKernels(VOID);

// PASSIVE_LEVEL with no converter running (tests, benchmarks). STATUS_NOT_SUPPORTED, and no change,
// for a set this processor cannot run.
NTSTATUS UseFilterKernels(FilterKernelSet Set);

// Any IRQL.
FilterKernelSet ActiveFilterKernels(VOID);
