// The cable measured through its driver agrees with its coefficient tables: every measured gain
// within the theory's tolerance, 96 CableFrames of delay per converting direction (2 ms at 48
// kHz), a bit-exact 48 kHz pass-through, and a table that differs from the driver's is caught.
#include "response_analysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Pair {
    uint32_t Render;
    uint32_t Capture;
};

constexpr Pair AllPairs[] = {{48000, 48000}, {48000, 24000}, {48000, 16000}, {24000, 48000}, {24000, 24000},
                             {24000, 16000}, {16000, 48000}, {16000, 24000}, {16000, 16000}};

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

        const int convertingDirections = (pair.Render != 48000 ? 1 : 0) + (pair.Capture != 48000 ? 1 : 0);
        EXPECT_NEAR(result.DelayCableFrames, 96.0 * convertingDirections, 1e-6);
        EXPECT_LT(result.DelaySpread, 1e-3);

        if (convertingDirections == 0) {
            EXPECT_TRUE(result.BitExact);
            EXPECT_TRUE(std::isinf(result.SnrDb) && result.SnrDb > 0);
            EXPECT_TRUE(std::isinf(result.ThdPlusNDb) && result.ThdPlusNDb < 0);
            EXPECT_FALSE(result.Converts);
        } else {
            EXPECT_FALSE(result.BitExact);
            // The measured pass band never ripples more than the tables allow, and no tone shows
            // more leakage than the tables' worst stop band gain.
            EXPECT_LE(result.PassbandRippleDb, result.TheoryRippleDb + 1e-4);
            EXPECT_GT(result.PassbandRippleDb, 0.0);
            EXPECT_GE(result.StopbandAttenuationDb, result.TheoryStopbandDb - 0.5);
            // 32-bit PCM on both sides: what is left beside the tone is the stop band's leakage.
            EXPECT_LT(result.ThdPlusNDb, -120.0);
            EXPECT_GT(result.SnrDb, 120.0);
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
