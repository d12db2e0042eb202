// The choice of filter form from the processor's features. CPUID leaf 1 reports SSE4.1 in ECX bit
// 19. The active set is written only at driver start or by a test between runs, and read by every
// converter step; it is written only when it changes, so repeated starts (a second device, a
// reload) never write while converters read.
#include <intrin.h>

#include "filter_kernels.h"

namespace {

constexpr int CpuidFeatureLeaf = 1;
constexpr int CpuidEcx = 2;
constexpr unsigned int CpuidEcxSse41 = 1u << 19;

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
        case FilterKernelsSse41: {
            int registers[4] = {0, 0, 0, 0};
            __cpuidex(registers, CpuidFeatureLeaf, 0);
            return (static_cast<unsigned int>(registers[CpuidEcx]) & CpuidEcxSse41) != 0 ? TRUE : FALSE;
        }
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
