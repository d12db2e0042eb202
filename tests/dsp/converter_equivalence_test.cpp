// The driver's filter loops against the literal form (literal_converters.cpp): identical outputs
// and identical converter records, counters included, on random, edge and full-scale input, for
// every set of filter kernels this processor can run (the scalar set always).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/converter_runs.h"
#include "dsp/filter_kernels.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"
#include "dsp_test_support.h"
#include "kernel_binding.h"
#include "literal_converters.h"

#include <memory>
#include <string>

using dsptest::AllSupportedFormats;

namespace {

// Input bytes for a converter: fully random bytes (every float class, NaNs included), runs of
// full-scale extremes that make the filters overshoot, and quiet stretches.
std::vector<UCHAR> RenderInput(const StreamFormat& format, size_t frames, uint32_t seed) {
    // Seeding from the caller makes every format's input reproducible, so a failing frame can be
    // replayed.
    std::mt19937 random(seed);
    const ULONG bytes = BytesPerSample(format.SampleType);
    // Samples count channels too, so with two channels each 64-sample block below spans 32 frames.
    const size_t samples = frames * format.Channels;
    std::vector<UCHAR> data(samples * bytes);
    // EncodeSample wants a counter record; whatever it counts while building input is thrown away,
    // so the records under test start from their initialised counters.
    ConversionCounters ignored{};
    for (size_t i = 0; i < samples; ++i) {
        UCHAR* sample = &data[i * bytes];
        // The input cycles every 256 samples: 0–63 random bytes, 64–127 random full-scale
        // extremes, 128–191 extremes whose sign flips every 7 samples, 192–255 quiet values.
        switch ((i / 64) % 4) {
            case 0:
                for (ULONG b = 0; b < bytes; ++b) {
                    sample[b] = static_cast<UCHAR>(random());
                }
                break;
            case 1:
                EncodeSample((random() & 1) ? INT32_MAX : INT32_MIN, format.SampleType, sample, &ignored);
                break;
            case 2:
                // Runs of 7 same-signed extremes are what drive a filter past full scale and into
                // clipping.
                EncodeSample(((i / 7) & 1) ? INT32_MAX : INT32_MIN, format.SampleType, sample, &ignored);
                break;
            default:
                // Shifting the signed 32-bit value right by 0 to 23 bits keeps its sign and
                // spreads its size from full scale down to about 2^8.
                EncodeSample(static_cast<LONG>(random()) >> (random() % 24), format.SampleType, sample,
                             &ignored);
                break;
        }
    }
    return data;
}

std::vector<CableFrame> CaptureInput(size_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<CableFrame> data(frames);
    for (size_t i = 0; i < frames; ++i) {
        // Capture input cycles in 50-frame blocks: random frames, extremes, then small values.
        switch ((i / 50) % 3) {
            case 0:
                data[i] = {static_cast<LONG>(random()), static_cast<LONG>(random())};
                break;
            case 1: {
                // The left channel flips sign every 5 frames while the right picks a random
                // extreme, so both channels saturate but not in step.
                const LONG extreme = ((i / 5) & 1) ? INT32_MAX : INT32_MIN;
                data[i] = {extreme, (random() & 1) ? INT32_MAX : INT32_MIN};
                break;
            }
            default:
                // Small values of opposite signs on the two channels.
                data[i] = {static_cast<LONG>(random()) >> 12, -(static_cast<LONG>(random()) >> 20)};
                break;
        }
    }
    return data;
}

// Runs each test with the converter steps on one kernel set, inside a FilterKernelScope as the
// engine runs them (for AVX2 that saves the AVX state, through the simulation's kernel routines).
class ConverterEquivalence : public ::testing::TestWithParam<FilterKernelSet> {
protected:
    // GTEST_SKIP here skips the test body, but TearDown still runs.
    void SetUp() override {
        binding_ = std::make_unique<dsptest::KernelBinding>();
        // Only SSE4.1 and AVX2 can be skipped this way; the scalar set is expected to pass the
        // check.
        if (!FilterKernelsSupported(GetParam())) {
            GTEST_SKIP() << "this processor cannot run these kernels";
        }
        ASSERT_EQ(UseFilterKernels(GetParam()), STATUS_SUCCESS);
        EnterFilterKernelScope(&scope_);
        // Set only after the scope is entered, so TearDown leaves a scope only when one was
        // entered.
        entered_ = true;
        // Confirms the scope adopted the requested set rather than some other one.
        ASSERT_EQ(scope_.Kernels, GetParam());
    }
    void TearDown() override {
        if (entered_) {
            LeaveFilterKernelScope(&scope_);
        }
        // Restores the scalar set whatever the outcome, so later tests do not inherit this one;
        // its status is not checked.
        UseFilterKernels(FilterKernelsScalar);
    }

    // The step names its kernel set explicitly instead of relying on the one bound in SetUp.
    ULONG RenderStep(RenderConverter* converter, const UCHAR* input, CableFrame* output) {
        return RenderConverterStepUsing(converter, input, output, GetParam());
    }
    BOOLEAN CaptureStep(CaptureConverter* converter, CableFrame frame, UCHAR* output) {
        return CaptureConverterStepUsing(converter, frame, output, GetParam());
    }

private:
    std::unique_ptr<dsptest::KernelBinding> binding_;
    FilterKernelScope scope_{};
    bool entered_ = false;
};

// Gives each instance a readable suffix; "Unknown" is reached only for a value outside the three
// listed.
std::string KernelSetName(const ::testing::TestParamInfo<FilterKernelSet>& info) {
    switch (info.param) {
        case FilterKernelsScalar:
            return "Scalar";
        case FilterKernelsSse41:
            return "Sse41";
        case FilterKernelsAvx2:
            return "Avx2";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, ConverterEquivalence,
                         ::testing::Values(FilterKernelsScalar, FilterKernelsSse41, FilterKernelsAvx2),
                         KernelSetName);

TEST_P(ConverterEquivalence, RenderStepsEqualTheLiteralForm) {
    for (const auto& format : AllSupportedFormats) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        RenderConverter driver;
        RenderConverter literal;
        InitRenderConverter(&driver, &format);
        InitRenderConverter(&literal, &format);
        // Over three history lengths, and 29 more frames so the stream does not end on a multiple
        // of the history length.
        const size_t frames = 3 * RenderHistoryFrames + 29;
        const auto input =
            RenderInput(format, frames, format.SampleRate + format.Channels * 10 + format.SampleType);
        const size_t frameBytes = format.Channels * BytesPerSample(format.SampleType);
        for (size_t n = 0; n < frames; ++n) {
            // Three slots per input frame are enough for the three-phase interpolator; only the
            // first count slots are compared.
            CableFrame driverOut[3] = {};
            CableFrame literalOut[3] = {};
            const ULONG count = RenderStep(&driver, &input[n * frameBytes], driverOut);
            ASSERT_EQ(count, LiteralRenderConverterStep(&literal, &input[n * frameBytes], literalOut));
            for (ULONG i = 0; i < count; ++i) {
                ASSERT_EQ(driverOut[i], literalOut[i]) << "frame " << n << " output " << i;
            }
            // Comparing the whole record byte for byte catches any drift in history, position or
            // counters, not just in output.
            ASSERT_EQ(std::memcmp(&driver, &literal, sizeof(driver)), 0)
                << "records differ after frame " << n;
        }
        // 48 kHz is exempt; every other rate must have clipped at least once, showing the extreme
        // input reached saturation.
        if (format.SampleRate != 48000) {
            EXPECT_GT(driver.Counters.ClippedSamples, 0u) << "the input should make the filter saturate";
        }
    }
}

TEST_P(ConverterEquivalence, CaptureStepsEqualTheLiteralForm) {
    // One fixed-seed input is shared by every format.
    const auto input = CaptureInput(5 * CaptureHistoryFrames + 11, 2718);
    for (const auto& format : AllSupportedFormats) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        CaptureConverter driver;
        CaptureConverter literal;
        InitCaptureConverter(&driver, &format);
        InitCaptureConverter(&literal, &format);
        for (size_t n = 0; n < input.size(); ++n) {
            // Zeroed buffers make a step that writes nothing compare equal, since all 9 bytes are
            // compared.
            UCHAR driverOut[9] = {};
            UCHAR literalOut[9] = {};
            const BOOLEAN wrote = CaptureStep(&driver, input[n], driverOut);
            // The flag tells whether this frame completed an output frame; a decimator writes only
            // on some steps.
            ASSERT_EQ(wrote, LiteralCaptureConverterStep(&literal, input[n], literalOut));
            ASSERT_EQ(std::memcmp(driverOut, literalOut, sizeof(driverOut)), 0) << "frame " << n;
            ASSERT_EQ(std::memcmp(&driver, &literal, sizeof(driver)), 0)
                << "records differ after frame " << n;
        }
        if (format.SampleRate != 48000) {
            EXPECT_GT(driver.Counters.ClippedSamples, 0u) << "the input should make the filter saturate";
        }
    }
}

// Run lengths for the converter runs: single frames, the decimators' phases, and runs below, at and
// above the runs' 48-frame batch.
constexpr ULONG RunLengths[] = {1, 2, 3, 5, 16, 47, 48, 49, 100, 7, 193};

// A run is its frames' steps: the same CableFrames and the same record (history, counters) as the
// literal form stepped frame by frame.
TEST_P(ConverterEquivalence, RenderRunsEqualTheLiteralSteps) {
    for (const auto& format : AllSupportedFormats) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        RenderConverter driver;
        RenderConverter literal;
        InitRenderConverter(&driver, &format);
        InitRenderConverter(&literal, &format);
        // Over four history lengths plus 31 frames, long enough for the cycle of run lengths to
        // wrap.
        const size_t frames = 4 * RenderHistoryFrames + 31;
        const auto input =
            RenderInput(format, frames, format.SampleRate + format.Channels + format.SampleType);
        const size_t frameBytes = format.Channels * BytesPerSample(format.SampleType);
        size_t next = 0;
        for (size_t r = 0; next < frames; ++r) {
            // Run lengths cycle through RunLengths and the last is cut to what remains, e.g. 5
            // frames left with 16 next gives a run of 5.
            const ULONG run =
                static_cast<ULONG>(std::min<size_t>(RunLengths[r % std::size(RunLengths)], frames - next));
            // Three cable frames per input frame is the most a run can produce.
            std::vector<CableFrame> driverOut(run * 3);
            std::vector<CableFrame> literalOut;
            const ULONG count = RenderConverterRun(&driver, &input[next * frameBytes], run, driverOut.data());
            for (ULONG i = 0; i < run; ++i) {
                CableFrame out[3];
                const ULONG produced =
                    LiteralRenderConverterStep(&literal, &input[(next + i) * frameBytes], out);
                // The literal steps' outputs are appended in order, forming what the run should
                // have produced in one call.
                literalOut.insert(literalOut.end(), out, out + produced);
            }
            ASSERT_EQ(count, literalOut.size()) << "run at frame " << next;
            for (ULONG i = 0; i < count; ++i) {
                ASSERT_EQ(driverOut[i], literalOut[i]) << "run at frame " << next << ", output " << i;
            }
            ASSERT_EQ(std::memcmp(&driver, &literal, sizeof(driver)), 0)
                << "records differ after the run at " << next;
            next += run;
        }
        // The end-of-stream flush: a run of silence is that many steps over a zeroed frame (the
        // flush's length, a single frame, and more than a batch).
        const UCHAR zeroed[8] = {};
        // Silence runs: the flush length divided by the record's Factor, a single frame, and 140
        // frames, longer than a 48-frame batch.
        for (const ULONG run : {RenderFlushCableFrames / driver.Factor, 1u, 140u}) {
            std::vector<CableFrame> driverOut(run * 3);
            std::vector<CableFrame> literalOut;
            const ULONG count = RenderConverterSilenceRun(&driver, run, driverOut.data());
            for (ULONG i = 0; i < run; ++i) {
                CableFrame out[3];
                // Each literal step reads the same zeroed frame, which a silence run should equal.
                literalOut.insert(literalOut.end(), out,
                                  out + LiteralRenderConverterStep(&literal, zeroed, out));
            }
            // Trimming to count before comparing whole vectors checks the count and the frames
            // together.
            driverOut.resize(count);
            ASSERT_EQ(driverOut, literalOut) << "a silence run of " << run;
            ASSERT_EQ(std::memcmp(&driver, &literal, sizeof(driver)), 0)
                << "records differ after a silence run";
        }
        if (format.SampleRate != 48000) {
            EXPECT_GT(driver.Counters.ClippedSamples, 0u) << "the input should make the filter saturate";
        }
    }
}

// And for capture: the same bytes, each output frame's completing CableFrame where the literal step
// reported it, and the same record.
TEST_P(ConverterEquivalence, CaptureRunsEqualTheLiteralSteps) {
    // Over six history lengths plus 13 frames, with its own fixed seed.
    const auto input = CaptureInput(6 * CaptureHistoryFrames + 13, 1414);
    for (const auto& format : AllSupportedFormats) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        CaptureConverter driver;
        CaptureConverter literal;
        InitCaptureConverter(&driver, &format);
        InitCaptureConverter(&literal, &format);
        const size_t frameBytes = format.Channels * BytesPerSample(format.SampleType);
        size_t next = 0;
        for (size_t r = 0; next < input.size(); ++r) {
            const ULONG run = static_cast<ULONG>(
                std::min<size_t>(RunLengths[r % std::size(RunLengths)], input.size() - next));
            // A run completes at most one output frame per input frame, so run frames of bytes
            // suffice.
            std::vector<UCHAR> driverOut(run * frameBytes);
            std::vector<ULONG> completedBy(run);
            const ULONG count =
                CaptureConverterRun(&driver, &input[next], run, driverOut.data(), completedBy.data());
            std::vector<UCHAR> literalOut(run * frameBytes + 8);
            std::vector<ULONG> literalCompletedBy;
            for (ULONG i = 0; i < run; ++i) {
                if (LiteralCaptureConverterStep(&literal, input[next + i],
                                                &literalOut[literalCompletedBy.size() * frameBytes])) {
                    // Records which frame of the run, counted from 0, completed each output frame.
                    literalCompletedBy.push_back(i);
                }
            }
            ASSERT_EQ(count, literalCompletedBy.size()) << "run at frame " << next;
            // Entries past count are never written by the run, so they are dropped before
            // comparing.
            completedBy.resize(count);
            ASSERT_EQ(completedBy, literalCompletedBy) << "run at frame " << next;
            // Only the count completed frames hold output; the rest of each buffer is not
            // compared.
            ASSERT_EQ(std::memcmp(driverOut.data(), literalOut.data(), count * frameBytes), 0)
                << "run at frame " << next;
            ASSERT_EQ(std::memcmp(&driver, &literal, sizeof(driver)), 0)
                << "records differ after the run at " << next;
            next += run;
        }
        if (format.SampleRate != 48000) {
            EXPECT_GT(driver.Counters.ClippedSamples, 0u) << "the input should make the filter saturate";
        }
    }
}

// Checks the single-frame filter directly against its literal form over 20000 random shapes of
// history, tap count and newest position.
TEST(FirFilterFrameEquivalence, EqualsTheLiteralFormForAnyShape) {
    std::mt19937 random(1618);
    std::vector<CableFrame> history(300);
    std::vector<LONG> taps(400);
    for (int trial = 0; trial < 20000; ++trial) {
        // History length is 1 to 300 frames and the newest index lies anywhere inside it.
        const ULONG length = 1 + random() % 300;
        const ULONG newest = random() % length;
        // Tap counts below, at and above the history length (a longer filter wraps again).
        const ULONG count = random() % (length + 100);
        // Three kinds of trial: loud frames that saturate, ordinary ones, and small values with
        // taps in multiples of 2^27, whose sums often land exactly on a rounding tie.
        const int kind = trial % 3;
        // Each call picks INT32_MAX or INT32_MIN at random.
        auto extreme = [&] { return (random() & 1) ? INT32_MAX : INT32_MIN; };
        // Values from -8 to 7.
        auto small = [&] { return static_cast<LONG>(random() % 16) - 8; };
        for (ULONG i = 0; i < length; ++i) {
            if (kind == 0) {
                history[i] = {extreme(), extreme()};
            } else if (kind == 1) {
                history[i] = {static_cast<LONG>(random()), static_cast<LONG>(random())};
            } else {
                history[i] = {small(), small()};
            }
        }
        for (ULONG k = 0; k < count; ++k) {
            // Taps up to +-2^23 keep even 400 full-scale products inside 64 bits, while sums of
            // loud frames still pass 2^61 and saturate.
            taps[k] = kind == 2 ? small() * (1 << 27) : static_cast<LONG>(random()) >> 8;
        }
        // Separate counter records let the saturation counts of both forms be compared after the
        // frame.
        ConversionCounters driverCounters{};
        ConversionCounters literalCounters{};
        const CableFrame driver =
            FirFilterFrame(history.data(), newest, length, taps.data(), count, &driverCounters);
        const CableFrame literal =
            LiteralFirFilterFrame(history.data(), newest, length, taps.data(), count, &literalCounters);
        // Each trial stops at its first mismatch and reports the shape that caused it.
        ASSERT_EQ(driver, literal) << "length " << length << " newest " << newest << " taps " << count;
        ASSERT_EQ(driverCounters, literalCounters);
    }
}

} // namespace
