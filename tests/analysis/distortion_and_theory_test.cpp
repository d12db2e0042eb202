// The yardsticks of the analysis, checked against sources of their own: THD+N of synthetic signals
// whose distortion and noise are known by construction, and the converters' theoretical response
// against the figures the filters were designed to (cut-off, flatness, attenuation).
#include "response_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double FullScale = 2147483648.0;

double PowerDb(double ratio) {
    return 10.0 * std::log10(ratio);
}

struct Component {
    double Hz;
    double DbRelative; // amplitude relative to the fundamental
};

struct DistortionCase {
    const char* Name;
    uint32_t Rate;
    std::vector<Component> Added;
    double NoiseRmsRelative; // white noise, relative to the fundamental's amplitude
    double DcRelative;
    double ExpectedThdPlusNDb;
    double ExpectedThdDb; // NAN: only that it lies far below the THD+N
    double ToleranceDb;
};

// One second of a 997 Hz sine at half scale plus the case's additions, rounded to 32-bit PCM.
std::vector<int32_t> Synthesize(const DistortionCase& c) {
    const double amplitude = 0.5 * FullScale;
    std::mt19937 generator(12345);
    std::normal_distribution<double> noise(0.0, c.NoiseRmsRelative * amplitude);
    std::vector<int32_t> samples(c.Rate);
    for (size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / c.Rate;
        double value = amplitude * std::sin(2 * std::numbers::pi * 997 * t) + c.DcRelative * amplitude;
        for (const Component& added : c.Added) {
            value += amplitude * std::pow(10.0, added.DbRelative / 20) *
                     std::sin(2 * std::numbers::pi * added.Hz * t + 0.3);
        }
        if (c.NoiseRmsRelative > 0) {
            value += noise(generator);
        }
        samples[n] = static_cast<int32_t>(std::lround(value));
    }
    return samples;
}

// White noise's power in the band is its whole power times the band's share of 0..rate/2.
double NoiseInBandDb(double rmsRelative, uint32_t rate) {
    const double band = cvanalysis::DistortionBandHighHz(rate) - cvanalysis::DistortionBandLowHz();
    return PowerDb(rmsRelative * rmsRelative * band / (rate / 2.0) / 0.5);
}

} // namespace

TEST(DistortionTest, ThdPlusNCountsEverythingInTheBandButTheFundamental) {
    const DistortionCase cases[] = {
        {"2nd harmonic at -60 dB and 3rd at -70 dB",
         48000,
         {{1994, -60}, {2991, -70}},
         0,
         0,
         PowerDb(1e-6 + 1e-7),
         PowerDb(1e-6 + 1e-7),
         0.001},
        {"a non-harmonic tone at -50 dB is noise, not distortion",
         24000,
         {{3100, -50}},
         0,
         0,
         -50,
         NAN,
         0.001},
        {"DC, a tone above the band and a harmonic above it are left out",
         16000,
         {{7500, -40}, {7976, -40}, {1994, -80}},
         0,
         0.1,
         -80,
         -80,
         0.001},
        {"white noise: its share of the band", 48000, {}, 1e-4, 0, NoiseInBandDb(1e-4, 48000), NAN, 0.1},
        {"white noise plus a -65 dB harmonic",
         16000,
         {{2991, -65}},
         3e-4,
         0,
         PowerDb(std::pow(10.0, NoiseInBandDb(3e-4, 16000) / 10) + std::pow(10.0, -6.5)),
         -65,
         0.1},
    };
    for (const DistortionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<int32_t> samples = Synthesize(c);
        const cvanalysis::DistortionResult result =
            cvanalysis::MeasureDistortion(samples, 0, samples.size(), c.Rate, 997);
        EXPECT_EQ(result.BandLowHz, 20u);
        EXPECT_EQ(result.BandHighHz, std::min(20000u, c.Rate * 45 / 100));
        EXPECT_NEAR(result.ThdPlusNDb, c.ExpectedThdPlusNDb, c.ToleranceDb);
        if (std::isnan(c.ExpectedThdDb)) {
            EXPECT_LT(result.ThdDb, result.ThdPlusNDb - 20);
        } else {
            EXPECT_NEAR(result.ThdDb, c.ExpectedThdDb, c.ToleranceDb);
        }
        // THD+N is not SNR in disguise: SNR leaves the harmonics out.
        EXPECT_GE(result.SnrDb, -result.ThdPlusNDb - 1e-9);
    }
}

TEST(DistortionTest, AHarmonicSeparatesThdPlusNFromSnr) {
    const DistortionCase c{"", 48000, {{1994, -60}}, 1e-5, 0, 0, 0, 0};
    const std::vector<int32_t> samples = Synthesize(c);
    const cvanalysis::DistortionResult result =
        cvanalysis::MeasureDistortion(samples, 0, samples.size(), 48000, 997);
    EXPECT_NEAR(result.ThdPlusNDb, -60, 0.01);                   // the harmonic dominates
    EXPECT_NEAR(result.SnrDb, -NoiseInBandDb(1e-5, 48000), 0.1); // the noise alone
    // A half-scale fundamental sits 6.02 dB below a full-scale sine.
    EXPECT_NEAR(result.NoiseFloorDbfs, NoiseInBandDb(1e-5, 48000) - 6.0206, 0.1);
    // A fundamental outside the band has nothing to be measured against: no figure, not a wrong one.
    EXPECT_TRUE(std::isnan(cvanalysis::MeasureDistortion(samples, 0, 16000, 16000, 7500).ThdPlusNDb));
}

// The figures the two prototype filters were designed to: cut-off (-6.02 dB) at 0.45 and 0.3 of
// the cable's Nyquist frequency, -3 dB a little below, flat within 0.001 dB to 10.1 and 6.5 kHz,
// at least 86 dB down from 11.49 and 7.89 kHz, and their weakest attenuation at or above the
// converted stream's Nyquist frequency.
TEST(FilterTheoryTest, EachConverterMeetsItsDesignFigures) {
    struct Design {
        uint32_t Render;
        uint32_t Capture;
        uint32_t Minus3DbHz;
        uint32_t CutoffHz;
        uint32_t FlatToHz;
        uint32_t Down86FromHz;
        uint32_t StopbandEdgeHz;
        double WorstStopbandDb;
    };
    const Design designs[] = {
        {48000, 24000, 10670, 10800, 10100, 11490, 12000, 91.8},
        {24000, 48000, 10670, 10800, 10100, 11490, 12000, 91.8},
        {48000, 16000, 7070, 7200, 6500, 7890, 8000, 87.3},
        {16000, 48000, 7070, 7200, 6500, 7890, 8000, 87.3},
    };
    const cvanalysis::ConverterTables tables = cvanalysis::BuildTables();
    for (const Design& d : designs) {
        SCOPED_TRACE(std::to_string(d.Render) + " -> " + std::to_string(d.Capture));
        const cvanalysis::ChainResponse theory(tables, d.Render, d.Capture);
        auto db = [&](uint32_t hz) { return 20 * std::log10(theory.GainAt(hz)); };
        EXPECT_NEAR(db(d.CutoffHz), -6.02, 0.02);
        EXPECT_GT(db(d.Minus3DbHz - 10), -3.0);
        EXPECT_LT(db(d.Minus3DbHz + 10), -3.0);
        for (uint32_t hz = 0; hz <= d.FlatToHz; ++hz) {
            ASSERT_LE(std::abs(db(hz)), 0.001) << hz << " Hz";
        }
        double worst = -1000;
        for (uint32_t hz = d.Down86FromHz; hz <= 24000; ++hz) {
            ASSERT_LE(db(hz), -86.0) << hz << " Hz";
            if (hz >= d.StopbandEdgeHz) {
                worst = std::max(worst, db(hz));
            }
        }
        EXPECT_NEAR(-worst, d.WorstStopbandDb, 0.05);
        // The band edges the page reports: flat to the design's figure (within its 0.1 kHz
        // rounding), stopping at the converted stream's Nyquist frequency.
        EXPECT_GE(theory.PassbandEdgeHz(), d.FlatToHz);
        EXPECT_LT(theory.PassbandEdgeHz(), d.FlatToHz + 100);
        EXPECT_EQ(theory.StopbandEdgeHz(), d.StopbandEdgeHz);
    }
    const cvanalysis::ChainResponse passThrough(tables, 48000, 48000);
    EXPECT_FALSE(passThrough.Converts());
    EXPECT_EQ(passThrough.PassbandEdgeHz(), 24000u);
}
