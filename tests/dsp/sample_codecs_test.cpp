// The sample codecs on the values where their rules bite: float classes and rounding boundaries,
// PCM saturation and rounding, mono averaging, and the byte layout of stored samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/sample_codecs.h"
#include "dsp_test_support.h"

using dsptest::Events;
using dsptest::LittleEndian32;
using dsptest::ReadLittleEndian;

namespace {

// Shorthands for the 32-bit limits used throughout the tables.
constexpr LONG Min32 = INT32_MIN;
constexpr LONG Max32 = INT32_MAX;

TEST(SampleCodecs, BytesPerSampleFollowsTheSampleType) {
    EXPECT_EQ(BytesPerSample(SampleTypePcm16), 2u);
    EXPECT_EQ(BytesPerSample(SampleTypePcm24), 3u);
    EXPECT_EQ(BytesPerSample(SampleTypePcm32), 4u);
    EXPECT_EQ(BytesPerSample(SampleTypeFloat32), 4u);
}

// A float bit pattern, its expected decode, and the expected counts of clipped, NaN and inexact
// decodes. The fourth Events slot is the one the encode tests fill.
struct FloatDecodeCase {
    uint32_t Bits;
    LONG Value;
    uint64_t Clipped;
    uint64_t Nan;
    uint64_t Inexact;
};

// One step is 2^-31, so a float decodes to its value times 2^31, rounded. -1.0 lands exactly on
// INT32_MIN, while +1.0 would need 2^31 and saturates. NaN gives zero and counts only as NaN.
// Denormals and tiny normals round to zero and count as inexact.
TEST(SampleCodecs, FloatDecodeClassesAndBoundaries) {
    const FloatDecodeCase cases[] = {
        {0x3F800000, Max32, 1, 0, 0}, // +1.0 is one step too large
        {0x3F800001, Max32, 1, 0, 0},
        {0xBF800000, Min32, 0, 0, 0}, // -1.0 fits exactly
        {0xBF800001, Min32, 1, 0, 0},
        {0x3F7FFFFF, 2147483520, 0, 0, 0}, // largest value below 1.0
        {0xBF7FFFFF, -2147483520, 0, 0, 0},
        {0x3F000000, 1073741824, 0, 0, 0},
        {0xBF000000, -1073741824, 0, 0, 0},
        {0x00000000, 0, 0, 0, 0},
        {0x80000000, 0, 0, 0, 0},
        {0x7F800000, Max32, 1, 0, 0}, // infinities
        {0xFF800000, Min32, 1, 0, 0},
        {0x7FC00000, 0, 0, 1, 0}, // NaNs of either sign and any payload
        {0xFFC00001, 0, 0, 1, 0},
        {0x7F800001, 0, 0, 1, 0},
        {0xFFFFFFFF, 0, 0, 1, 0},
        {0x00000001, 0, 0, 0, 1}, // denormals
        {0x007FFFFF, 0, 0, 0, 1},
        {0x80000001, 0, 0, 0, 1},
        {0x00800000, 0, 0, 0, 1}, // smallest normal
        {0x30000000, 1, 0, 0, 0}, // 2^-31, one step
        {0x2F800000, 1, 0, 0, 1}, // 2^-32, half a step rounds away from zero
        {0xAF800000, -1, 0, 0, 1},
        {0x2F7FFFFF, 0, 0, 0, 1},       // just below half a step
        {0x2F000000, 0, 0, 0, 1},       // 2^-33
        {0x3B000001, 4194305, 0, 0, 1}, // 4194304.5 steps
        {0xBB000001, -4194305, 0, 0, 1},
        {0x3B800000, 8388608, 0, 0, 0}, // 2^-8: the smallest magnitude that shifts left
        {0x3B7FFFFF, 8388608, 0, 0, 1}, // 8388607.5 steps, just below 2^-8
        {0x3B7FFFFE, 8388607, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "bits 0x" << c.Bits);
        ConversionCounters counters{};
        // The bit pattern as its four stored bytes, least significant first.
        const auto bytes = LittleEndian32(c.Bits);
        EXPECT_EQ(DecodeSample(bytes.data(), SampleTypeFloat32, &counters), c.Value);
        EXPECT_EQ(counters, Events(c.Clipped, c.Nan, c.Inexact, 0));
    }
}

struct PcmDecodeCase {
    ULONG SampleType;
    std::vector<UCHAR> Bytes;
    LONG Value;
};

// A 16-bit sample is shifted up 16 bits and a 24-bit one 8 bits, so 0x0001 becomes 65536 and
// 0xFFFF becomes -65536. Every PCM code fits exactly, so nothing is counted.
TEST(SampleCodecs, PcmDecodePlacesTheSampleAtTheTopAndCountsNothing) {
    const PcmDecodeCase cases[] = {
        {SampleTypePcm16, {0x00, 0x80}, Min32},
        {SampleTypePcm16, {0xFF, 0x7F}, 0x7FFF0000},
        {SampleTypePcm16, {0x01, 0x00}, 65536},
        {SampleTypePcm16, {0xFF, 0xFF}, -65536},
        {SampleTypePcm24, {0x00, 0x00, 0x80}, Min32},
        {SampleTypePcm24, {0xFF, 0xFF, 0x7F}, 0x7FFFFF00},
        {SampleTypePcm24, {0x01, 0x00, 0x00}, 256},
        {SampleTypePcm24, {0x56, 0x34, 0x12}, 0x12345600},
        {SampleTypePcm32, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {SampleTypePcm32, {0x00, 0x00, 0x00, 0x80}, Min32},
        {SampleTypePcm32, {0xFF, 0xFF, 0xFF, 0x7F}, Max32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.SampleType << " value " << c.Value);
        ConversionCounters counters{};
        EXPECT_EQ(DecodeSample(c.Bytes.data(), c.SampleType, &counters), c.Value);
        EXPECT_EQ(counters, ConversionCounters{});
    }
}

struct PcmEncodeCase {
    ULONG SampleType;
    LONG Value;
    LONG Stored; // the stored sample as a signed integer of the type's width
    uint64_t Clipped;
    uint64_t Inexact;
};

// Encoding divides by 2^16 or 2^8, rounding halves away from zero. Example: 98304 is 1.5 16-bit
// steps and stores as 2. Max32 rounds up to 32768, which saturates to 32767 and counts as both
// clipped and inexact. Min32 divides exactly.
TEST(SampleCodecs, PcmEncodeRoundsHalvesAwayFromZeroAndSaturates) {
    const PcmEncodeCase cases[] = {
        {SampleTypePcm16, Max32, 32767, 1, 1},
        {SampleTypePcm16, 0x7FFF8000, 32767, 1, 1}, // rounds up to 32768, limited
        {SampleTypePcm16, 0x7FFF7FFF, 32767, 0, 1},
        {SampleTypePcm16, Min32, -32768, 0, 0},
        {SampleTypePcm16, Min32 + 1, -32768, 0, 1},
        {SampleTypePcm16, 32768, 1, 0, 1},
        {SampleTypePcm16, -32768, -1, 0, 1},
        {SampleTypePcm16, 32767, 0, 0, 1},
        {SampleTypePcm16, -32767, 0, 0, 1},
        {SampleTypePcm16, 98304, 2, 0, 1},
        {SampleTypePcm16, -98304, -2, 0, 1},
        {SampleTypePcm16, 65536, 1, 0, 0},
        {SampleTypePcm16, 0, 0, 0, 0},
        {SampleTypePcm24, Max32, 8388607, 1, 1},
        {SampleTypePcm24, 0x7FFFFF80, 8388607, 1, 1},
        {SampleTypePcm24, 2147483519, 8388607, 0, 1},
        {SampleTypePcm24, Min32, -8388608, 0, 0},
        {SampleTypePcm24, 128, 1, 0, 1},
        {SampleTypePcm24, -128, -1, 0, 1},
        {SampleTypePcm24, 127, 0, 0, 1},
        {SampleTypePcm24, 383, 1, 0, 1},
        {SampleTypePcm24, 384, 2, 0, 1},
        {SampleTypePcm24, -384, -2, 0, 1},
        {SampleTypePcm24, 256, 1, 0, 0},
        {SampleTypePcm24, -256, -1, 0, 0},
        {SampleTypePcm32, Max32, Max32, 0, 0},
        {SampleTypePcm32, Min32, Min32, 0, 0},
        {SampleTypePcm32, -12345, -12345, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.SampleType << " value " << c.Value);
        const ULONG bytes = BytesPerSample(c.SampleType);
        // 0xAA bytes after the sample show whether the encoder wrote past its width.
        UCHAR out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        ConversionCounters counters{};
        EncodeSample(c.Value, c.SampleType, out, &counters);
        // Stored is sign-extended, so it is masked to the type's width before comparing with the
        // raw bytes. Four bytes is its own case because 1u << 32 is undefined.
        const uint32_t mask = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
        EXPECT_EQ(ReadLittleEndian(out, bytes), static_cast<uint32_t>(c.Stored) & mask);
        EXPECT_EQ(out[bytes], 0xAA) << "wrote past the sample";
        EXPECT_EQ(counters, Events(c.Clipped, 0, 0, c.Inexact));
    }
}

struct FloatEncodeCase {
    LONG Value;
    uint32_t Bits;
    uint64_t Inexact;
};

// A value becomes a float of value / 2^31 with a 24-bit significand, ties to even. 16777217 = 2^24
// + 1 needs a 25th bit, so it is a tie and rounds to 2^24, counting one inexact. EncodeSample must
// produce the same bits and counts as FloatBitsFromFixed.
TEST(SampleCodecs, FloatEncodeRoundsToNearestEven) {
    const FloatEncodeCase cases[] = {
        {0, 0x00000000, 0},          {1, 0x30000000, 0},          {-1, 0xB0000000, 0},
        {Max32, 0x3F800000, 1},      {Min32, 0xBF800000, 0},      {Min32 + 1, 0xBF800000, 1},
        {1073741824, 0x3F000000, 0}, {16777215, 0x3BFFFFFF, 0},   {16777216, 0x3C000000, 0},
        {16777217, 0x3C000000, 1},                                // tie, even is below
        {16777218, 0x3C000001, 0},   {16777219, 0x3C000002, 1},   // tie, even is above
        {0x7FFFFFC0, 0x3F800000, 1},                              // tie rounds up into the next exponent
        {2147483583, 0x3F7FFFFF, 1}, {0x7FFFFF40, 0x3F7FFFFE, 1}, // tie rounds down to even
        {-16777219, 0xBC000002, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.Value);
        ConversionCounters counters{};
        EXPECT_EQ(FloatBitsFromFixed(c.Value, &counters), c.Bits);
        EXPECT_EQ(counters, Events(0, 0, 0, c.Inexact));

        UCHAR out[4] = {};
        ConversionCounters encodeCounters{};
        EncodeSample(c.Value, SampleTypeFloat32, out, &encodeCounters);
        EXPECT_EQ(ReadLittleEndian(out, 4), c.Bits);
        EXPECT_EQ(encodeCounters, counters);
    }
}

struct MonoCase {
    LONG Left;
    LONG Right;
    LONG Mono;
};

// The mono sample is (left + right) / 2 with halves rounded away from zero. Example: Max32 + Min32
// = -1 gives -0.5, then -1. Max32 with Max32 must return Max32, so the sum cannot wrap.
TEST(SampleCodecs, MonoFramesAverageRoundingHalvesAwayFromZero) {
    const MonoCase cases[] = {
        {-1, 0, -1}, {1, 0, 1},          {-3, 0, -2},           {3, 0, 2},
        {5, -6, -1}, {Max32, Min32, -1}, {Max32, Max32, Max32}, {Min32, Min32, Min32},
        {0, 0, 0},   {-4, 0, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Left << " and " << c.Right);
        UCHAR out[8] = {};
        ConversionCounters counters{};
        EncodeFrame(CableFrame{c.Left, c.Right}, 1, SampleTypePcm32, out, &counters);
        EXPECT_EQ(static_cast<LONG>(ReadLittleEndian(out, 4)), c.Mono);
        EXPECT_EQ(ReadLittleEndian(out + 4, 4), 0u) << "a mono frame is one sample";
        EXPECT_EQ(counters, ConversionCounters{}) << "averaging itself is not lossy";
    }
}

TEST(SampleCodecs, MonoAverageIsEncodedWithTheSampleRules) {
    // (32768 + 32769) / 2 = 32768.5 rounds to 32769, which is half a 16-bit step plus one.
    UCHAR out[2] = {};
    ConversionCounters counters{};
    EncodeFrame(CableFrame{32768, 32769}, 1, SampleTypePcm16, out, &counters);
    EXPECT_EQ(ReadLittleEndian(out, 2), 1u);
    EXPECT_EQ(counters, Events(0, 0, 0, 1));
}

// At 24 bits -256 is exactly -1 and stores as FF FF FF. At 16 bits it is under half a step and
// stores as zero.
TEST(SampleCodecs, StereoFramesStoreLeftThenRightBackToBack) {
    const CableFrame frame{0x12345600, -256};
    struct Layout {
        ULONG SampleType;
        std::vector<UCHAR> Bytes;
    };
    const Layout layouts[] = {
        {SampleTypePcm16, {0x34, 0x12, 0x00, 0x00}}, // -256 rounds to 0 at 16 bits
        {SampleTypePcm24, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}},
        {SampleTypePcm32, {0x00, 0x56, 0x34, 0x12, 0x00, 0xFF, 0xFF, 0xFF}},
        {SampleTypeFloat32, {0xB0, 0xA2, 0x11, 0x3E, 0x00, 0x00, 0x00, 0xB4}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(::testing::Message() << "type " << layout.SampleType);
        // One extra 0xAA byte past the expected layout catches a write beyond the frame.
        std::vector<UCHAR> out(layout.Bytes.size() + 1, 0xAA);
        ConversionCounters counters{};
        EncodeFrame(frame, 2, layout.SampleType, out.data(), &counters);
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.end() - 1), layout.Bytes);
        EXPECT_EQ(out.back(), 0xAA) << "wrote past the frame";
    }
}

// Decoding puts every 16-bit code on a multiple of 65536, so encoding divides exactly and must
// return the same bits with no counts.
TEST(SampleCodecs, EveryPcm16SampleSurvivesDecodeThenEncode) {
    for (uint32_t sample = 0; sample <= 0xFFFF; ++sample) {
        const UCHAR in[2] = {static_cast<UCHAR>(sample), static_cast<UCHAR>(sample >> 8)};
        ConversionCounters counters{};
        const LONG value = DecodeSample(in, SampleTypePcm16, &counters);
        UCHAR out[2] = {};
        EncodeSample(value, SampleTypePcm16, out, &counters);
        ASSERT_EQ(ReadLittleEndian(out, 2), sample);
        ASSERT_EQ(counters, ConversionCounters{}) << "sample " << sample;
    }
}

TEST(SampleCodecs, EveryPcm24SampleSurvivesDecodeThenEncode) {
    // The counters accumulate over all 2^24 codes and are checked once at the end. FAIL() ends the
    // test at the first mismatching code.
    ConversionCounters counters{};
    for (uint32_t sample = 0; sample <= 0xFFFFFF; ++sample) {
        const UCHAR in[3] = {static_cast<UCHAR>(sample), static_cast<UCHAR>(sample >> 8),
                             static_cast<UCHAR>(sample >> 16)};
        const LONG value = DecodeSample(in, SampleTypePcm24, &counters);
        UCHAR out[3] = {};
        EncodeSample(value, SampleTypePcm24, out, &counters);
        if (ReadLittleEndian(out, 3) != sample) {
            FAIL() << "sample " << sample << " came back as " << ReadLittleEndian(out, 3);
        }
    }
    EXPECT_EQ(counters, ConversionCounters{});
}

} // namespace
