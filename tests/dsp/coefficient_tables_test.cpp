// The driver's four coefficient tables: equal to the design rule evaluated here independently of
// the generator, pinned by the design's check values, shaped as the converters' loops assume, and
// with the designed frequency response.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/rate_converters.h"

namespace {

constexpr int64_t Unity = int64_t{1} << 30;

std::span<const LONG> Down2() {
    return {Down2Taps, DecimationTaps};
}
std::span<const LONG> Down3() {
    return {Down3Taps, DecimationTaps};
}
std::span<const LONG> Up2(int phase) {
    return {Up2Phases[phase], InterpolationPhaseTaps};
}
std::span<const LONG> Up3(int phase) {
    return {Up3Phases[phase], InterpolationPhaseTaps};
}

// The design rule, written here a second time and independently of the generator that produced
// the driver's tables: the Kaiser window's Bessel function comes from the standard library rather
// than the generator's series, and each table is built straight from the rule's wording.
double KaiserPrototype(double cutoff, int n) {
    constexpr double Beta = 8.6;
    const double pi = std::numbers::pi;
    const double sinc = n == 0 ? 1.0 : std::sin(pi * cutoff * n) / (pi * cutoff * n);
    const double ratio = n / 96.0;
    return cutoff * sinc * std::cyl_bessel_i(0.0, Beta * std::sqrt(1.0 - ratio * ratio)) /
           std::cyl_bessel_i(0.0, Beta);
}

struct RuleTap {
    int64_t Rounded;
    double Unrounded; // NaN for a tap set to make the sum exact
};

std::vector<RuleTap> NormalisedTaps(const std::vector<double>& raw, size_t adjusted) {
    double sum = 0.0;
    for (double value : raw) {
        sum += value;
    }
    std::vector<RuleTap> taps;
    int64_t others = 0;
    for (size_t j = 0; j < raw.size(); ++j) {
        const double scaled = raw[j] / sum * static_cast<double>(Unity);
        taps.push_back({static_cast<int64_t>(std::llround(scaled)), scaled});
        if (j != adjusted) {
            others += taps[j].Rounded;
        }
    }
    taps[adjusted] = {Unity - others, std::nan("")};
    return taps;
}

std::vector<RuleTap> DecimationRule(double cutoff) {
    std::vector<double> raw;
    for (int n = -96; n <= 96; ++n) {
        raw.push_back(KaiserPrototype(cutoff, n));
    }
    return NormalisedTaps(raw, 96);
}

std::vector<RuleTap> InterpolationRule(double cutoff, int factor, int phase) {
    std::vector<double> raw;
    for (int j = 0; j < 97; ++j) {
        const int n = factor * j - 96 + phase;
        raw.push_back(n >= -96 && n <= 96 ? KaiserPrototype(cutoff, n) : 0.0);
    }
    // The largest tap takes the rounding; the first of two equal ones.
    const size_t largest = static_cast<size_t>(std::max_element(raw.begin(), raw.end()) - raw.begin());
    return NormalisedTaps(raw, largest);
}

// Two evaluations of the same rule in double precision may differ in the last bits, which changes
// a rounded tap only where the unrounded value lies within a hair of a half.
void ExpectTapsFollowTheRule(std::span<const LONG> driver, const std::vector<RuleTap>& rule) {
    ASSERT_EQ(driver.size(), rule.size());
    for (size_t j = 0; j < rule.size(); ++j) {
        if (driver[j] == rule[j].Rounded) {
            continue;
        }
        const double fraction = rule[j].Unrounded - std::floor(rule[j].Unrounded);
        EXPECT_TRUE(std::llabs(driver[j] - rule[j].Rounded) == 1 && std::abs(fraction - 0.5) < 1e-6)
            << "tap " << j << ": table " << driver[j] << ", rule " << rule[j].Rounded;
    }
}

TEST(CoefficientTables, FollowTheDesignRuleEvaluatedIndependently) {
    ExpectTapsFollowTheRule(Down2(), DecimationRule(0.45));
    ExpectTapsFollowTheRule(Down3(), DecimationRule(0.3));
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(::testing::Message() << "Up2 phase " << p);
        ExpectTapsFollowTheRule(Up2(p), InterpolationRule(0.45, 2, p));
    }
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(::testing::Message() << "Up3 phase " << p);
        ExpectTapsFollowTheRule(Up3(p), InterpolationRule(0.3, 3, p));
    }
}

struct CheckValue {
    std::span<const LONG> Table;
    const char* Name;
    std::vector<int> Taps;
    LONG Value;
};

TEST(CoefficientTables, HoldTheDesignCheckValues) {
    const CheckValue checks[] = {
        {Down2(), "Down2", {96}, 483182568},
        {Down2(), "Down2", {95, 97}, 337425834},
        {Down2(), "Down2", {94, 98}, 52715620},
        {Down2(), "Down2", {93, 99}, -101109967},
        {Down2(), "Down2", {0, 192}, -2788},
        {Down2(), "Down2", {16, 36, 56, 76, 116, 136, 156, 176}, 0},
        {Down3(), "Down3", {96}, 322120442},
        {Down3(), "Down3", {95, 97}, 276384920},
        {Down3(), "Down3", {94, 98}, 162241360},
        {Down3(), "Down3", {93, 99}, 35066607},
        {Down3(), "Down3", {0, 192}, 2788},
        {Down3(),
         "Down3",
         {6, 16, 26, 36, 46, 56, 66, 76, 86, 106, 116, 126, 136, 146, 156, 166, 176, 186},
         0},
        {Up2(0), "Up2 phase 0", {48}, 966369640},
        {Up2(0), "Up2 phase 0", {47, 49}, 105431732},
        {Up2(0), "Up2 phase 0", {0, 96}, -5577},
        {Up2(1), "Up2 phase 1", {47}, 674848517},
        {Up2(1), "Up2 phase 1", {48}, 674848521},
        {Up2(1), "Up2 phase 1", {0}, 9637},
        {Up2(1), "Up2 phase 1", {96}, 0},
        {Up3(0), "Up3 phase 0", {32}, 966363250},
        {Up3(0), "Up3 phase 0", {31, 33}, 105200029},
        {Up3(0), "Up3 phase 0", {0, 64}, 8365},
        {Up3(1), "Up3 phase 1", {31}, 486723597},
        {Up3(1), "Up3 phase 1", {32}, 829153938},
        {Up3(1), "Up3 phase 1", {0}, 20444},
        {Up3(1), "Up3 phase 1", {63}, 16409},
        {Up3(2), "Up3 phase 2", {31}, 829153938},
        {Up3(2), "Up3 phase 2", {32}, 486723597},
        {Up3(2), "Up3 phase 2", {0}, 16409},
        {Up3(2), "Up3 phase 2", {63}, 20444},
    };
    for (const auto& check : checks) {
        for (int tap : check.Taps) {
            EXPECT_EQ(check.Table[tap], check.Value) << check.Name << " tap " << tap;
        }
    }
}

int64_t Sum(std::span<const LONG> taps) {
    int64_t sum = 0;
    for (LONG t : taps) {
        sum += t;
    }
    return sum;
}

int64_t MagnitudeSum(std::span<const LONG> taps) {
    int64_t sum = 0;
    for (LONG t : taps) {
        sum += std::llabs(t);
    }
    return sum;
}

TEST(CoefficientTables, EveryTableAndPhaseHasUnityGainAndBoundedMagnitude) {
    const std::span<const LONG> all[] = {Down2(), Down3(), Up2(0), Up2(1), Up3(0), Up3(1), Up3(2)};
    for (size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(Sum(all[i]), Unity) << "table " << i;
        // Keeps every 64-bit accumulation of 32-bit frames below 2.5 x 2^61.
        EXPECT_LT(MagnitudeSum(all[i]), Unity * 5 / 2) << "table " << i;
    }
}

// The shapes the driver's filter loops rely on instead of walking every tap.
TEST(CoefficientTables, HaveTheSymmetriesAndZeroSpansTheFiltersExploit) {
    for (auto table : {Down2(), Down3()}) {
        for (int j = 0; j < 96; ++j) {
            EXPECT_EQ(table[j], table[192 - j]) << "decimation tap " << j;
        }
    }
    for (int j = 0; j < 48; ++j) {
        EXPECT_EQ(Up2(0)[j], Up2(0)[96 - j]) << "Up2 phase 0 tap " << j;
    }
    for (int j = 0; j < 47; ++j) {
        EXPECT_EQ(Up2(1)[j], Up2(1)[95 - j]) << "Up2 phase 1 tap " << j;
    }
    EXPECT_NE(Up2(1)[47], Up2(1)[48]) << "the middle taps differ, so they are not paired";
    EXPECT_EQ(Up2(1)[96], 0);
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(Up3(0)[j], Up3(0)[64 - j]) << "Up3 phase 0 tap " << j;
    }
    for (int j = 65; j < 97; ++j) {
        EXPECT_EQ(Up3(0)[j], 0) << "Up3 phase 0 tap " << j;
    }
    for (int j = 0; j < 64; ++j) {
        EXPECT_EQ(Up3(2)[j], Up3(1)[63 - j]) << "Up3 phase 2 tap " << j;
    }
    for (int j = 64; j < 97; ++j) {
        EXPECT_EQ(Up3(1)[j], 0) << "Up3 phase 1 tap " << j;
        EXPECT_EQ(Up3(2)[j], 0) << "Up3 phase 2 tap " << j;
    }
}

TEST(CoefficientTables, MirroredPhasesLeaveHeadroomForTheirCombinedSums) {
    // Up3 phases 1 and 2 are filtered together from the sums (u + v) and differences (u - v) of
    // mirrored taps, applied to sums and differences of two frames (up to 2^32 in magnitude).
    // Every pair but the middle one (taps 31 and 32) goes that way, so those combined
    // coefficients must add up to less than 2^31 in magnitude for the 64-bit sums to hold.
    const auto phase = Up3(1);
    int64_t sums = 0;
    int64_t differences = 0;
    for (int j = 0; j < 31; ++j) {
        sums += std::llabs(int64_t{phase[j]} + phase[63 - j]);
        differences += std::llabs(int64_t{phase[j]} - phase[63 - j]);
    }
    EXPECT_LT(sums, int64_t{1} << 31);
    EXPECT_LT(differences, int64_t{1} << 31);
}

// Magnitude response in dB, relative to the gain at 0 Hz, of taps applied at 48 kHz.
double ResponseDb(const std::vector<double>& taps, double hertz) {
    std::complex<double> sum = 0;
    double gain = 0;
    for (size_t k = 0; k < taps.size(); ++k) {
        sum += taps[k] * std::polar(1.0, -2 * std::numbers::pi * hertz * static_cast<double>(k) / 48000.0);
        gain += taps[k];
    }
    return 20 * std::log10(std::abs(sum) / gain);
}

std::vector<double> AsDoubles(std::span<const LONG> taps) {
    return {taps.begin(), taps.end()};
}

// The phases of an interpolator interleaved into the one 48 kHz filter they implement.
std::vector<double> Interleaved(std::span<const LONG> (*phase)(int), int factor) {
    std::vector<double> taps(static_cast<size_t>(factor) * InterpolationPhaseTaps);
    for (int p = 0; p < factor; ++p) {
        for (size_t j = 0; j < InterpolationPhaseTaps; ++j) {
            taps[factor * j + p] = phase(p)[j];
        }
    }
    return taps;
}

struct ResponseLimits {
    double FlatUpTo;     // within 0.001 dB from 0 Hz
    double Minus3Db;     // crossing, stated to 10 Hz
    double Minus6Db;     // the cut-off, -6.02 dB
    double StopbandFrom; // at least 86 dB down from here up
    double Nyquist;      // of the stream
    double WorstAboveNyquist;
};

void ExpectResponse(const std::vector<double>& taps, const ResponseLimits& limits) {
    for (double f = 0; f <= limits.FlatUpTo; f += 10) {
        ASSERT_LE(std::abs(ResponseDb(taps, f)), 0.001) << f << " Hz";
    }
    // The design states these frequencies to 10 Hz: the crossings lie within 5 Hz of them.
    EXPECT_GT(ResponseDb(taps, limits.Minus3Db - 5), -3.0);
    EXPECT_LT(ResponseDb(taps, limits.Minus3Db + 5), -3.0);
    EXPECT_GT(ResponseDb(taps, limits.Minus6Db - 5), -6.02);
    EXPECT_LT(ResponseDb(taps, limits.Minus6Db + 5), -6.02);
    double worst = -1000;
    for (double f = limits.StopbandFrom; f <= 24000; f += 2) {
        const double db = ResponseDb(taps, f);
        ASSERT_LE(db, -86.0) << f << " Hz";
        if (f >= limits.Nyquist) {
            worst = std::max(worst, db);
        }
    }
    // Stated to 0.1 dB: the true worst case is within 0.05 dB of the figure.
    EXPECT_LE(worst, -(limits.WorstAboveNyquist - 0.05));
}

TEST(CoefficientTables, Factor2ResponseMeetsTheDesignFigures) {
    const ResponseLimits limits{10100, 10670, 10800, 11490, 12000, 91.8};
    {
        SCOPED_TRACE("Down2Taps");
        ExpectResponse(AsDoubles(Down2()), limits);
    }
    {
        SCOPED_TRACE("Up2Phases");
        ExpectResponse(Interleaved(Up2, 2), limits);
    }
}

TEST(CoefficientTables, Factor3ResponseMeetsTheDesignFigures) {
    const ResponseLimits limits{6500, 7070, 7200, 7890, 8000, 87.3};
    {
        SCOPED_TRACE("Down3Taps");
        ExpectResponse(AsDoubles(Down3()), limits);
    }
    {
        SCOPED_TRACE("Up3Phases");
        ExpectResponse(Interleaved(Up3, 3), limits);
    }
}

} // namespace
