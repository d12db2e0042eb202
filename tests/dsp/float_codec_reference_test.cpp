// The integer-only float codec against the host's own floating-point conversion, over every class
// of single-precision value and millions of random bit patterns and fixed-point values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/sample_codecs.h"
#include "dsp_test_support.h"

using dsptest::Events;
using dsptest::LittleEndian32;

namespace {

struct Decoded {
    LONG Value;
    ConversionCounters Counters;
};

// What decoding must give, computed with the host's floating point: x * 2^31 is exact in double,
// and std::round rounds halves away from zero.
Decoded ReferenceDecode(uint32_t bits) {
    const float x = std::bit_cast<float>(bits);
    if (std::isnan(x)) {
        return {0, Events(0, 1, 0, 0)};
    }
    if (x == -1.0f) {
        return {INT32_MIN, {}};
    }
    if (x >= 1.0f || x < -1.0f) {
        return {x > 0 ? INT32_MAX : INT32_MIN, Events(1, 0, 0, 0)};
    }
    const double scaled = static_cast<double>(x) * 2147483648.0;
    const double rounded = std::round(scaled);
    return {static_cast<LONG>(rounded), Events(0, 0, rounded != scaled ? 1 : 0, 0)};
}

// What encoding must give: the host converts an integer to the nearest float, ties to even; the
// scaling by 2^-31 is then exact.
uint32_t ReferenceEncode(LONG value, bool* inexact) {
    const float nearest = static_cast<float>(value);
    *inexact = static_cast<int64_t>(nearest) != value;
    return std::bit_cast<uint32_t>(nearest * 0x1p-31f);
}

void ExpectDecodeMatchesHost(uint32_t bits) {
    const auto bytes = LittleEndian32(bits);
    ConversionCounters counters{};
    const LONG value = DecodeSample(bytes.data(), SampleTypeFloat32, &counters);
    const Decoded expected = ReferenceDecode(bits);
    ASSERT_EQ(value, expected.Value) << std::hex << "bits 0x" << bits;
    ASSERT_EQ(counters, expected.Counters) << std::hex << "bits 0x" << bits;
}

void ExpectEncodeMatchesHost(LONG value) {
    bool inexact = false;
    const uint32_t expected = ReferenceEncode(value, &inexact);
    ConversionCounters counters{};
    ASSERT_EQ(FloatBitsFromFixed(value, &counters), expected) << "value " << value;
    ASSERT_EQ(counters, Events(0, 0, 0, inexact ? 1 : 0)) << "value " << value;
}

// Every exponent with the fractions that sit on its edges, both signs.
std::vector<uint32_t> EdgePatterns() {
    std::vector<uint32_t> patterns;
    const uint32_t fractions[] = {0,        1,        2,        3,        0x3FFFFF, 0x400000,
                                  0x400001, 0x7FFFFE, 0x7FFFFF, 0x155555, 0x2AAAAA};
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t exponent = 0; exponent < 256; ++exponent) {
            for (uint32_t fraction : fractions) {
                patterns.push_back(sign << 31 | exponent << 23 | fraction);
            }
            // Fractions whose low bits sit exactly at, just below and just above a rounding tie
            // for every shift the decoder can use.
            for (uint32_t drop = 1; drop < 24; ++drop) {
                const uint32_t half = 1u << (drop - 1);
                for (uint32_t low : {half - 1, half, half + 1}) {
                    for (uint32_t high : {0u, 1u << drop}) {
                        patterns.push_back(sign << 31 | exponent << 23 | ((high | low) & 0x7FFFFF));
                    }
                }
            }
        }
    }
    return patterns;
}

TEST(FloatCodecReference, DecodeMatchesTheHostOnEveryClassAndEdge) {
    for (uint32_t bits : EdgePatterns()) {
        ExpectDecodeMatchesHost(bits);
    }
}

TEST(FloatCodecReference, DecodeMatchesTheHostOnRandomPatterns) {
    std::mt19937 random(20240611);
    for (int i = 0; i < 4'000'000; ++i) {
        ExpectDecodeMatchesHost(static_cast<uint32_t>(random()));
    }
}

TEST(FloatCodecReference, DecodeMatchesTheHostOnRandomAudioRangeValues) {
    // Random bit patterns are mostly huge or tiny; these cover magnitudes below 1.0 densely.
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> exponent(90, 126);
    std::uniform_int_distribution<uint32_t> fraction(0, 0x7FFFFF);
    for (int i = 0; i < 4'000'000; ++i) {
        ExpectDecodeMatchesHost((random() & 1u) << 31 | exponent(random) << 23 | fraction(random));
    }
}

TEST(FloatCodecReference, EncodeMatchesTheHostOnEdgesAndRandomValues) {
    std::vector<LONG> values = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    for (int p = 0; p < 31; ++p) {
        const int64_t power = int64_t{1} << p;
        for (int64_t delta = -3; delta <= 3; ++delta) {
            for (int64_t v : {power + delta, -power + delta}) {
                if (v >= INT32_MIN && v <= INT32_MAX) {
                    values.push_back(static_cast<LONG>(v));
                }
            }
        }
        if (p > 24) {
            // Ties and their neighbours at this magnitude.
            const int64_t half = int64_t{1} << (p - 24);
            for (int64_t base : {power, power + 3 * 2 * half, power + 7 * 2 * half}) {
                for (int64_t v : {base + half - 1, base + half, base + half + 1}) {
                    if (v <= INT32_MAX) {
                        values.push_back(static_cast<LONG>(v));
                        values.push_back(static_cast<LONG>(-v));
                    }
                }
            }
        }
    }
    for (LONG v : values) {
        ExpectEncodeMatchesHost(v);
    }
    std::mt19937 random(99);
    for (int i = 0; i < 4'000'000; ++i) {
        ExpectEncodeMatchesHost(static_cast<LONG>(random()));
    }
    // Small magnitudes (exact) are rare among uniform 32-bit values.
    for (int i = 0; i < 1'000'000; ++i) {
        ExpectEncodeMatchesHost(static_cast<LONG>(random()) >> (random() % 31));
    }
}

TEST(FloatCodecReference, EveryFloatFromTwoToTheMinusEightUpToOneRoundTripsExactly) {
    // Magnitudes 2^-8 to just below 1.0: eight exponents, every fraction, both signs.
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t exponent = 119; exponent <= 126; ++exponent) {
            ConversionCounters counters{};
            for (uint32_t fraction = 0; fraction <= 0x7FFFFF; ++fraction) {
                const uint32_t bits = sign << 31 | exponent << 23 | fraction;
                const auto bytes = LittleEndian32(bits);
                const LONG value = DecodeSample(bytes.data(), SampleTypeFloat32, &counters);
                if (FloatBitsFromFixed(value, &counters) != bits) {
                    FAIL() << std::hex << "bits 0x" << bits << " came back as 0x"
                           << FloatBitsFromFixed(value, &counters);
                }
            }
            EXPECT_EQ(counters, ConversionCounters{}) << "exponent " << exponent << " sign " << sign;
        }
    }
}

} // namespace
