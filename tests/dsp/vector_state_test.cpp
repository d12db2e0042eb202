// The AVX2 kernels and the saved extended state: entered while no scope has it saved, the
// kernels' assertion stops the driver in the simulation's verifier; the plain converter steps, which may run
// where none is saved, never choose them; and a scope whose save fails filters with SSE4.1 instead.
#include <gtest/gtest.h>

#include <cstring>

#include "dsp/filter_kernels.h"
#include "dsp/rate_converters.h"
#include "dsp_test_support.h"
#include "kernel_binding.h"
#include "literal_converters.h"

namespace {

// Each 24000 Hz stereo float frame is 2 × 4 = 8 bytes, the size of the frame arrays below.
constexpr StreamFormat StereoFloatAt24k{24000, 2, SampleTypeFloat32};

class VectorState : public ::testing::Test {
protected:
    // The AVX2 support query runs under a binding that ends before the test body. If AVX2 is
    // missing, GTEST_SKIP in SetUp skips the whole test.
    void SetUp() override {
        bool avx2 = false;
        {
            dsptest::KernelBinding binding; // the system answers which features the processor has
            avx2 = FilterKernelsSupported(FilterKernelsAvx2) != FALSE;
        }
        if (!avx2) {
            GTEST_SKIP() << "this processor has no AVX2";
        }
    }
    // Clearing injected faults and going back to scalar kernels keeps one test's choice from
    // reaching the next.
    void TearDown() override {
        cvsim::Faults::Clear();
        UseFilterKernels(FilterKernelsScalar);
    }
};

TEST_F(VectorState, AnAvx2KernelEnteredWithoutASavedStateIsAVerifierReport) {
    if (!DBG) {
        GTEST_SKIP() << "the kernels' assertion is compiled away in free builds";
    }
    // The threadsafe death-test style runs the child in a fresh process, so it works regardless of
    // threads the simulation may start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The AVX2 step is called directly, with no FilterKernelScope entered, so no extended state is
    // saved.
    auto enterWithoutSaving = [] {
        dsptest::KernelBinding binding;
        RenderConverter converter;
        InitRenderConverter(&converter, &StereoFloatAt24k);
        const UCHAR frame[8] = {};
        CableFrame output[3];
        RenderConverterStepUsing(&converter, frame, output, FilterKernelsAvx2);
    };
    EXPECT_DEATH(enterWithoutSaving(), "CV VERIFIER: assertion: RtlAssert: AvxStateSavedByAScope\\(\\) at ");
}

TEST_F(VectorState, PlainStepsStayWithinSse41WhenAvx2IsActive) {
    dsptest::KernelBinding binding;
    ASSERT_EQ(UseFilterKernels(FilterKernelsAvx2), STATUS_SUCCESS);
    cvsim::VerifierRecorder verifier;
    RenderConverter render, literalRender;
    CaptureConverter capture, literalCapture;
    InitRenderConverter(&render, &StereoFloatAt24k);
    InitRenderConverter(&literalRender, &StereoFloatAt24k);
    InitCaptureConverter(&capture, &StereoFloatAt24k);
    InitCaptureConverter(&literalCapture, &StereoFloatAt24k);
    for (int n = 0; n < 400; ++n) {
        // A repeating ramp between −50/64 and 50/64. For example, n = 1 gives (37 − 50)/64 =
        // −0.203125. Both channels carry the same value.
        const float value = static_cast<float>((n * 37) % 101 - 50) / 64.0f;
        UCHAR frame[8];
        std::memcpy(frame, &value, 4);
        std::memcpy(frame + 4, &value, 4);
        CableFrame out[3], literalOut[3];
        // With AVX2 selected, the plain render and capture steps must produce exactly what the
        // literal converters produce.
        const ULONG produced = RenderConverterStep(&render, frame, out);
        ASSERT_EQ(produced, LiteralRenderConverterStep(&literalRender, frame, literalOut));
        for (ULONG i = 0; i < produced; ++i) {
            ASSERT_EQ(out[i], literalOut[i]);
            UCHAR bytes[8] = {}, literalBytes[8] = {};
            ASSERT_EQ(CaptureConverterStep(&capture, out[i], bytes),
                      LiteralCaptureConverterStep(&literalCapture, out[i], literalBytes));
            ASSERT_EQ(std::memcmp(bytes, literalBytes, sizeof(bytes)), 0);
        }
    }
    EXPECT_TRUE(verifier.Reports().empty()) << verifier.Reports().front().Rule;
}

TEST_F(VectorState, AScopeThatCannotSaveTheStateFiltersWithSse41) {
    dsptest::KernelBinding binding;
    ASSERT_EQ(UseFilterKernels(FilterKernelsAvx2), STATUS_SUCCESS);
    // Only the first save call fails; later calls succeed.
    cvsim::Faults::FailNth("KeSaveExtendedProcessorState", 1, STATUS_INSUFFICIENT_RESOURCES);
    cvsim::VerifierRecorder verifier;
    FilterKernelScope scope;
    EnterFilterKernelScope(&scope);
    EXPECT_EQ(scope.Kernels, FilterKernelsSse41);
    EXPECT_FALSE(scope.StateSaved);
    LeaveFilterKernelScope(&scope);
    // The next scope saves the state and runs AVX2.
    EnterFilterKernelScope(&scope);
    EXPECT_EQ(scope.Kernels, FilterKernelsAvx2);
    EXPECT_TRUE(scope.StateSaved);
    LeaveFilterKernelScope(&scope);
    EXPECT_TRUE(verifier.Reports().empty());
}

} // namespace
