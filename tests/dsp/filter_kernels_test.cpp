// The choice of filter kernels: the best set this processor supports, read here from CPUID through
// the compiler's own helpers rather than the driver's code, and forcing refused for a set the
// processor cannot run.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "dsp/filter_kernels.h"

namespace {

bool ProcessorHasSse41() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
}

// AVX2 and an AVX state the system saves (XCR0 is the simulation's to check when saving).
bool ProcessorHasAvx2() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_AVX) == 0 || (ecx & bit_OSXSAVE) == 0) {
        return false;
    }
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX2) != 0;
}

class FilterKernels : public ::testing::Test {
protected:
    void TearDown() override { UseFilterKernels(FilterKernelsScalar); }
};

// AVX2 is never chosen: its state would have to be saved in the timer callback.
TEST_F(FilterKernels, SelectionTakesSse41WhenTheProcessorHasItAndNeverAvx2) {
    ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
    const FilterKernelSet expected = ProcessorHasSse41() ? FilterKernelsSse41 : FilterKernelsScalar;
    EXPECT_EQ(SelectFilterKernels(), expected);
    EXPECT_EQ(ActiveFilterKernels(), expected);
    EXPECT_TRUE(FilterKernelsSupported(FilterKernelsScalar));
    EXPECT_EQ(FilterKernelsSupported(FilterKernelsSse41), ProcessorHasSse41() ? TRUE : FALSE);
    EXPECT_EQ(FilterKernelsSupported(FilterKernelsAvx2), ProcessorHasAvx2() ? TRUE : FALSE);
}

TEST_F(FilterKernels, ForcingASetTheProcessorCannotRunChangesNothing) {
    ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
    const auto unknown = static_cast<FilterKernelSet>(7);
    EXPECT_EQ(UseFilterKernels(unknown), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ActiveFilterKernels(), FilterKernelsScalar);
    for (FilterKernelSet set : {FilterKernelsSse41, FilterKernelsAvx2}) {
        if (!FilterKernelsSupported(set)) {
            EXPECT_EQ(UseFilterKernels(set), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(ActiveFilterKernels(), FilterKernelsScalar);
        }
    }
}

} // namespace
