// The cable measured through its driver agrees with its coefficient tables: every measured gain
// and every measured stop band component within the theory's tolerance, the delay each converter
// was designed to, a bit-exact 48 kHz pass-through, and a table that differs from the driver's is
// caught.
#include "cable_delay.h"
#include "response_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct Pair {
    uint32_t Render;
    uint32_t Capture;
    // 96 CableFrames through each converting filter, less the M - 1 CableFrames a decimator of
    // factor M takes in before it emits the frame that stands for the first of them.
    uint32_t DelayCableFrames = 0;
};

constexpr Pair AllPairs[] = {{48000, 48000, 0},  {48000, 24000, 95},  {48000, 16000, 94},
                             {24000, 48000, 96}, {24000, 24000, 191}, {24000, 16000, 190},
                             {16000, 48000, 96}, {16000, 24000, 191}, {16000, 16000, 190}};

cvanalysis::AnalysisOptions Coarse() {
    cvanalysis::AnalysisOptions options;
    options.ToneStepHz = 500;
    return options;
}

std::string Name(const Pair& pair) {
    return std::to_string(pair.Render) + " Hz -> " + std::to_string(pair.Capture) + " Hz";
}

} // namespace

TEST(ResponseAnalysisTest, TheTheoryHasUnityGainAtDcForEveryPair) {
    const cvanalysis::ConverterTables tables = cvanalysis::BuildTables();
    for (const Pair& pair : AllPairs) {
        SCOPED_TRACE(Name(pair));
        // Every table and phase sums to 2^30.
        EXPECT_NEAR(cvanalysis::ChainResponse(tables, pair.Render, pair.Capture).GainAt(0), 1.0, 1e-12);
    }
}

TEST(ResponseAnalysisTest, EveryRatePairMeasuresAsItsTablesPredict) {
    const cvanalysis::ConverterTables tables = cvanalysis::BuildTables();
    for (const Pair& pair : AllPairs) {
        SCOPED_TRACE(Name(pair));
        const cvanalysis::PairResult result =
            cvanalysis::AnalysePair(CV_MODULE_A_PATH, tables, pair.Render, pair.Capture, Coarse());
        ASSERT_TRUE(result.Problem.empty()) << result.Problem;
        size_t measured = 0;
        for (const cvanalysis::ToneResult& tone : result.Tones) {
            measured += tone.Measured ? 1 : 0;
            EXPECT_TRUE(tone.WithinTolerance)
                << tone.Hz << " Hz: measured " << tone.Gain << ", theory " << tone.TheoryGain;
        }
        EXPECT_GE(measured, 15u); // 500 Hz steps up to the lower Nyquist frequency of 8 kHz
        EXPECT_EQ(result.OutOfTolerance, 0u);

        EXPECT_NEAR(result.DelayCableFrames, pair.DelayCableFrames, 1e-6);
        EXPECT_LT(result.DelaySpread, 1e-3);
        // The figure route and demo report is the one measured.
        EXPECT_EQ(cvanalysis::ConverterDelay(pair.Render, pair.Capture).CableFrames, pair.DelayCableFrames);

        // The tone as played carries only the 32-bit rounding, far below anything the cable adds.
        EXPECT_LT(result.PlayedDistortion.ThdPlusNDb, -185.0);
        if (pair.Render == 48000 && pair.Capture == 48000) {
            EXPECT_TRUE(result.BitExact);
            EXPECT_FALSE(result.Converts);
            EXPECT_DOUBLE_EQ(result.Distortion.ThdPlusNDb, result.PlayedDistortion.ThdPlusNDb);
            EXPECT_TRUE(result.Stopband.empty());
            EXPECT_FALSE(result.StopbandNotMeasured.empty());
        } else {
            EXPECT_FALSE(result.BitExact);
            // The measured pass band never ripples more than the tables allow.
            EXPECT_LE(result.PassbandRippleDb, result.TheoryRippleDb + 1e-4);
            EXPECT_GT(result.PassbandRippleDb, 0.0);
            // 32-bit PCM on both sides: within the band, what is added beside the tone is rounding
            // and, for a 16 kHz render heard at 48 kHz, the interpolator's images at 16 kHz +- 997 Hz.
            EXPECT_LT(result.Distortion.ThdPlusNDb,
                      pair.Render == 16000 && pair.Capture == 48000 ? -120.0 : -185.0);
            EXPECT_LT(result.Distortion.ThdDb, result.Distortion.ThdPlusNDb);

            if (pair.Render == pair.Capture) {
                // Every image folds back onto the tone: there is nothing of the stop band to hear.
                EXPECT_TRUE(result.Stopband.empty());
                EXPECT_FALSE(result.StopbandNotMeasured.empty());
            } else {
                // Measured across the whole stop band, each component as the tables predict, and
                // never weaker than the theory's weakest point.
                ASSERT_FALSE(result.Stopband.empty());
                EXPECT_TRUE(result.StopbandNotMeasured.empty());
                uint32_t lowest = 24000;
                uint32_t highest = 0;
                for (const cvanalysis::StopbandPoint& point : result.Stopband) {
                    EXPECT_TRUE(point.WithinTolerance)
                        << point.CableHz << " Hz: measured " << point.Gain << ", theory " << point.TheoryGain;
                    EXPECT_GE(point.CableHz, result.StopbandEdgeHz);
                    lowest = std::min(lowest, point.CableHz);
                    highest = std::max(highest, point.CableHz);
                }
                EXPECT_LT(lowest, result.StopbandEdgeHz + 1000);
                EXPECT_GT(highest, 22000u);
                EXPECT_GE(result.StopbandAttenuationDb, result.TheoryStopbandDb - 1e-3);
                EXPECT_NEAR(result.StopbandAttenuationDb, result.TheoryAtMeasuredStopbandDb, 0.01);
            }
        }
        // The recorded impulse peaks where the delay says, at the impulse's height times the
        // chain's gain (below one only where a decimator spreads it).
        double peakTime = 0;
        double peak = 0;
        for (const auto& [time, value] : result.Impulse) {
            if (std::abs(value) > std::abs(peak)) {
                peak = value;
                peakTime = time;
            }
        }
        EXPECT_NEAR(peakTime, result.DelayCableFrames, 48000.0 / pair.Capture);
        EXPECT_GT(peak, 0.1);
    }
}

// A table that is not the driver's: the measured response leaves the theory's tolerance in
// exactly the pairs that use that table.
TEST(ResponseAnalysisTest, ATableThatDiffersFromTheDriversIsCaught) {
    struct Fault {
        const char* Name;
        void (*Apply)(cvanalysis::ConverterTables&);
        std::vector<Pair> Caught;
        std::vector<Pair> Untouched;
    };
    const Fault faults[] = {
        {"decimator by 2, centre tap off by 2^-16 of unity",
         [](cvanalysis::ConverterTables& t) { t.Down2[96] += 1 << 14; },
         {{48000, 24000}},
         {{48000, 16000}}},
        {"interpolator by 3, one tap of phase 1 off by 2^-20",
         [](cvanalysis::ConverterTables& t) { t.Up3[1][40] -= 1 << 10; },
         {{16000, 48000}},
         {{24000, 48000}}},
        {"decimator by 3, two outer taps swapped",
         [](cvanalysis::ConverterTables& t) { std::swap(t.Down3[10], t.Down3[11]); },
         {{24000, 16000}},
         {{24000, 24000}}},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.Name);
        cvanalysis::ConverterTables wrong = cvanalysis::BuildTables();
        fault.Apply(wrong);
        for (const Pair& pair : fault.Caught) {
            SCOPED_TRACE(Name(pair));
            const cvanalysis::PairResult result =
                cvanalysis::AnalysePair(CV_MODULE_A_PATH, wrong, pair.Render, pair.Capture, Coarse());
            ASSERT_TRUE(result.Problem.empty()) << result.Problem;
            EXPECT_GT(result.OutOfTolerance, 0u);
        }
        for (const Pair& pair : fault.Untouched) {
            SCOPED_TRACE(Name(pair));
            const cvanalysis::PairResult result =
                cvanalysis::AnalysePair(CV_MODULE_A_PATH, wrong, pair.Render, pair.Capture, Coarse());
            EXPECT_EQ(result.OutOfTolerance, 0u);
        }
    }
}

// A change far too small to move the pass band beyond its tolerance, which the stop band shows:
// the outermost taps of the decimator by 3 moved by 2^-26 of unity against their neighbours (the
// sum, so the gain at 0 Hz, unchanged) shift the response by at most 6e-8, -144 dB.
TEST(ResponseAnalysisTest, AFaultOnlyTheStopBandShowsIsCaughtThere) {
    cvanalysis::ConverterTables wrong = cvanalysis::BuildTables();
    wrong.Down3[0] += 16;
    wrong.Down3[192] += 16;
    wrong.Down3[1] -= 16;
    wrong.Down3[191] -= 16;
    const cvanalysis::PairResult result =
        cvanalysis::AnalysePair(CV_MODULE_A_PATH, wrong, 48000, 16000, Coarse());
    ASSERT_TRUE(result.Problem.empty()) << result.Problem;
    for (const cvanalysis::ToneResult& tone : result.Tones) {
        if (tone.Hz <= result.PassbandEdgeHz) {
            EXPECT_TRUE(tone.WithinTolerance) << tone.Hz << " Hz";
        }
    }
    const size_t caught =
        std::count_if(result.Stopband.begin(), result.Stopband.end(),
                      [](const cvanalysis::StopbandPoint& point) { return !point.WithinTolerance; });
    EXPECT_GT(caught, 0u);
}
