// The choice of filter kernels: the best set this processor supports, read here from CPUID through
// the compiler's own helper rather than the driver's code, and forcing refused for a set the
// processor cannot run.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "dsp/filter_kernels.h"

namespace {

bool ProcessorHasSse41() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
}

class FilterKernels : public ::testing::Test {
protected:
    void TearDown() override { UseFilterKernels(FilterKernelsScalar); }
};

TEST_F(FilterKernels, SelectionTakesTheVectorKernelsExactlyWhenTheProcessorHasThem) {
    ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
    const FilterKernelSet expected = ProcessorHasSse41() ? FilterKernelsSse41 : FilterKernelsScalar;
    EXPECT_EQ(SelectFilterKernels(), expected);
    EXPECT_EQ(ActiveFilterKernels(), expected);
    EXPECT_TRUE(FilterKernelsSupported(FilterKernelsScalar));
    EXPECT_EQ(FilterKernelsSupported(FilterKernelsSse41), ProcessorHasSse41() ? TRUE : FALSE);
}

TEST_F(FilterKernels, ForcingASetTheProcessorCannotRunChangesNothing) {
    ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
    const auto unknown = static_cast<FilterKernelSet>(7);
    EXPECT_EQ(UseFilterKernels(unknown), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ActiveFilterKernels(), FilterKernelsScalar);
    if (!ProcessorHasSse41()) {
        EXPECT_EQ(UseFilterKernels(FilterKernelsSse41), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(ActiveFilterKernels(), FilterKernelsScalar);
    }
}

} // namespace
