// The choice of filter kernels: the best set the processor supports as the system reports it,
// checked against CPUID read here through the compiler's own helpers rather than the driver's
// code, on this processor and on the older processors a test makes by withholding features.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "dsp/filter_kernels.h"
#include "kernel_binding.h"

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
    void TearDown() override {
        UseFilterKernels(FilterKernelsScalar);
        cvsim::ProcessorFeatures::ReportAll();
    }
    dsptest::KernelBinding binding_;
};

// A processor is this one less the withheld features. AVX2 is never chosen: its state would have
// to be saved in the timer callback. A processor without SSE4.1 gets the scalar set; a choice
// made without asking the processor would hand it SSE4.1 and fault in the timer callback.
TEST_F(FilterKernels, SelectionTakesTheBestSetTheProcessorReportsAndNeverAvx2) {
    struct Case {
        const char* Processor;
        std::vector<ULONG> Withheld;
        bool Sse41;
        bool Avx2;
    };
    const bool sse41 = ProcessorHasSse41();
    const bool avx2 = ProcessorHasAvx2();
    const Case cases[] = {
        {"this processor", {}, sse41, avx2},
        {"without SSE4.1", {PF_SSE4_1_INSTRUCTIONS_AVAILABLE}, false, false},
        {"without AVX2", {PF_AVX2_INSTRUCTIONS_AVAILABLE}, sse41, false},
        {"without AVX (state not saved)", {PF_AVX_INSTRUCTIONS_AVAILABLE}, sse41, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Processor);
        cvsim::ProcessorFeatures::ReportAll();
        for (ULONG feature : c.Withheld) {
            cvsim::ProcessorFeatures::Withhold(feature);
        }
        ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
        const FilterKernelSet expected = c.Sse41 ? FilterKernelsSse41 : FilterKernelsScalar;
        EXPECT_EQ(SelectFilterKernels(), expected);
        EXPECT_EQ(ActiveFilterKernels(), expected);
        EXPECT_TRUE(FilterKernelsSupported(FilterKernelsScalar));
        EXPECT_EQ(FilterKernelsSupported(FilterKernelsSse41), c.Sse41 ? TRUE : FALSE);
        EXPECT_EQ(FilterKernelsSupported(FilterKernelsAvx2), c.Avx2 ? TRUE : FALSE);
        EXPECT_EQ(UseFilterKernels(FilterKernelsSse41), c.Sse41 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    }
}

TEST_F(FilterKernels, ForcingASetTheProcessorCannotRunChangesNothing) {
    cvsim::ProcessorFeatures::Withhold(PF_SSE4_1_INSTRUCTIONS_AVAILABLE);
    ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
    // The enumeration's values fit in two bits, so 3 is the one value it can hold that names no set.
    const auto unknown = static_cast<FilterKernelSet>(3);
    for (FilterKernelSet set : {unknown, FilterKernelsSse41, FilterKernelsAvx2}) {
        EXPECT_EQ(UseFilterKernels(set), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(ActiveFilterKernels(), FilterKernelsScalar);
    }
}

} // namespace
