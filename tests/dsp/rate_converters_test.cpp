// The converters' observable behaviour: which formats configure them, how many frames each step
// returns, impulse responses, saturation while the history fills, settling and the drain.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"
#include "dsp_test_support.h"

using dsptest::AllSupportedFormats;
using dsptest::ReadLittleEndian;

namespace {

// Because zero has static storage it is zero-initialised including padding, so the byte comparison
// also demands that every padding byte of record be zero.
template <typename Record> bool AllZero(const Record& record) {
    static const Record zero{};
    return std::memcmp(&record, &zero, sizeof(Record)) == 0;
}

// Builds one interleaved 32-bit PCM frame, 4 bytes per channel. For mono only left is written and
// right is ignored. Encode counters are thrown away.
std::vector<UCHAR> Pcm32Frame(LONG left, LONG right, ULONG channels) {
    std::vector<UCHAR> bytes(4 * channels);
    ConversionCounters ignored{};
    EncodeSample(left, SampleTypePcm32, bytes.data(), &ignored);
    if (channels == 2) {
        EncodeSample(right, SampleTypePcm32, bytes.data() + 4, &ignored);
    }
    return bytes;
}

// One filter case: a sample value, a single Q30 tap, the expected output, and how many channels (0
// or 1 here) must saturate.
struct RoundingCase {
    LONG Value;
    LONG Tap;
    LONG Expected;
    uint64_t Clipped;
};

// With Q30 taps, 1 << 30 is unity and the output is value × tap / 2^30 rounded. Example: 3 × 2^29
// / 2^30 = 1.5, which rounds away from zero to 2. The last case gives +2^31, one past INT32_MAX,
// so it saturates.
TEST(RateConverters, FilterRoundsQ30HalvesAwayFromZeroAndSaturatesEachChannel) {
    constexpr LONG Half = 1 << 29; // a tap of one half
    const RoundingCase cases[] = {
        {1, Half, 1, 0}, // exactly half a step: away from zero
        {-1, Half, -1, 0},
        {3, Half, 2, 0}, // 1.5
        {-3, Half, -2, 0},
        {1, Half - 1, 0, 0}, // just below half
        {-1, Half - 1, 0, 0},
        {1, Half + 1, 1, 0},
        {-1, Half + 1, -1, 0},
        {INT32_MAX, 1 << 30, INT32_MAX, 0},
        {INT32_MIN, 1 << 30, INT32_MIN, 0},
        {INT32_MAX, (1 << 30) + 1, INT32_MAX, 1}, // 2^31 - 1 + (2^31 - 1) / 2^30 rounds past the limit
        {INT32_MIN, (1 << 30) + 1, INT32_MIN, 1},
        {INT32_MIN, -(1 << 30), INT32_MAX, 1}, // +2^31 does not fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Value << " x " << c.Tap << " / 2^30");
        // Only slot 1 holds the value and zeros sit on both sides, so reading the wrong slot gives
        // 0 instead of the expected result.
        const CableFrame history[3] = {{0, 0}, {c.Value, c.Value}, {0, 0}};
        ConversionCounters counters{};
        // Newest is 1 in a three-frame history, and with one tap only history[1] enters the sum.
        const CableFrame out = FirFilterFrame(history, 1, 3, &c.Tap, 1, &counters);
        EXPECT_EQ(out, (CableFrame{c.Expected, c.Expected}));
        // Both channels carry the same value, so each saturating case adds two to ClippedSamples.
        EXPECT_EQ(counters.ClippedSamples, 2 * c.Clipped);
    }
}

// Each refused format varies the rate, the channel count or the sample type code. Both Init calls
// must fail, and the structure must be zeroed.
TEST(RateConverters, UnsupportedFormatsLeaveBothConvertersZeroedAndInert) {
    const StreamFormat refused[] = {
        {44100, 2, 1}, {8000, 1, 1},  {96000, 2, 4}, {0, 2, 1},
        {48000, 3, 1}, {48000, 0, 1}, {24000, 2, 5}, {16000, 1, 0},
    };
    for (const auto& format : refused) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        RenderConverter render;
        CaptureConverter capture;
        // Filling with 0xAB first means AllZero afterwards shows that the failed Init overwrote
        // every byte, not that the memory happened to be zero.
        std::memset(&render, 0xAB, sizeof(render));
        std::memset(&capture, 0xAB, sizeof(capture));
        EXPECT_FALSE(InitRenderConverter(&render, &format));
        EXPECT_FALSE(InitCaptureConverter(&capture, &format));
        EXPECT_TRUE(AllZero(render));
        EXPECT_TRUE(AllZero(capture));

        const UCHAR input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        CableFrame output[3] = {{7, 7}, {7, 7}, {7, 7}};
        UCHAR encoded[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        // Repeated steps on an inert converter must return nothing, write no output and leave
        // every field, counters included, at zero.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(RenderConverterStep(&render, input, output), 0u);
            EXPECT_FALSE(CaptureConverterStep(&capture, CableFrame{1, 1}, encoded));
        }
        EXPECT_TRUE(AllZero(render)) << "an inert converter counts nothing";
        EXPECT_TRUE(AllZero(capture));
        EXPECT_EQ(output[0], (CableFrame{7, 7}));
        EXPECT_EQ(encoded[0], 9);
    }
}

// A successful Init must give exactly a zeroed converter with only Format and Factor set. Factor
// is 48000 / rate: 1 at 48 kHz, 2 at 24 kHz, 3 at 16 kHz.
TEST(RateConverters, SupportedFormatsConfigureAFreshConverter) {
    for (const auto& format : AllSupportedFormats) {
        RenderConverter render;
        CaptureConverter capture;
        std::memset(&render, 0xAB, sizeof(render));
        std::memset(&capture, 0xAB, sizeof(capture));
        ASSERT_TRUE(InitRenderConverter(&render, &format));
        ASSERT_TRUE(InitCaptureConverter(&capture, &format));

        RenderConverter expectedRender{};
        expectedRender.Format = format;
        expectedRender.Factor = 48000 / format.SampleRate;
        CaptureConverter expectedCapture{};
        expectedCapture.Format = format;
        expectedCapture.Factor = 48000 / format.SampleRate;
        EXPECT_EQ(std::memcmp(&render, &expectedRender, sizeof(render)), 0) << format.SampleRate;
        EXPECT_EQ(std::memcmp(&capture, &expectedCapture, sizeof(capture)), 0) << format.SampleRate;
    }
}

// Render expands each input frame into Factor cable frames. Capture yields a frame only on every
// Factor-th input, so at 16 kHz 400 inputs give 400 / 3 = 133 outputs.
TEST(RateConverters, StepsReturnTheFactorOnRenderAndEveryFactorthFrameOnCapture) {
    for (const auto& format : AllSupportedFormats) {
        SCOPED_TRACE(::testing::Message() << format.SampleRate << " Hz, " << format.Channels
                                          << " channels, type " << format.SampleType);
        const ULONG factor = 48000 / format.SampleRate;
        RenderConverter render;
        CaptureConverter capture;
        InitRenderConverter(&render, &format);
        InitCaptureConverter(&capture, &format);
        // Eight zero bytes cover the largest input frame, two channels of four bytes.
        const UCHAR input[8] = {};
        for (ULONG step = 1; step <= 400; ++step) {
            CableFrame output[3];
            ASSERT_EQ(RenderConverterStep(&render, input, output), factor);
            UCHAR encoded[8];
            ASSERT_EQ(CaptureConverterStep(&capture, CableFrame{0, 0}, encoded), step % factor == 0) << step;
        }
        EXPECT_EQ(render.Counters.FramesIn, 400u);
        EXPECT_EQ(render.Counters.FramesOut, 400u * factor);
        EXPECT_EQ(capture.Counters.FramesIn, 400u);
        EXPECT_EQ(capture.Counters.FramesOut, 400u / factor);
    }
}

// The 24-bit bytes hold 0x123456, which decodes to the top of 32 bits as 0x12345600. At 48 kHz the
// frame is copied through with no filtering.
TEST(RateConverters, At48kHzFramesPassStraightThrough) {
    const StreamFormat mono24{48000, 1, SampleTypePcm24};
    RenderConverter render;
    InitRenderConverter(&render, &mono24);
    const UCHAR sample[3] = {0x56, 0x34, 0x12};
    CableFrame output[3] = {};
    ASSERT_EQ(RenderConverterStep(&render, sample, output), 1u);
    EXPECT_EQ(output[0], (CableFrame{0x12345600, 0x12345600})) << "mono feeds both channels";
    EXPECT_TRUE(AllZero(render.History)) << "no history at 48 kHz";

    const StreamFormat stereo16{48000, 2, SampleTypePcm16};
    CaptureConverter capture;
    InitCaptureConverter(&capture, &stereo16);
    UCHAR encoded[4] = {};
    ASSERT_TRUE(CaptureConverterStep(&capture, CableFrame{0x12340000, -65536}, encoded));
    // 0x12340000 stores as 16-bit 0x1234 and -65536 as 0xFFFF. Left comes first in memory, so the
    // four-byte little-endian read is 0xFFFF1234.
    EXPECT_EQ(ReadLittleEndian(encoded, 4), 0xFFFF1234u);
    EXPECT_EQ(capture.Counters.FramesIn, 1u);
    EXPECT_EQ(capture.Counters.FramesOut, 1u);
}

// Output frames of a capture converter fed Input, as signed 32-bit PCM values per channel.
std::vector<CableFrame> CaptureOutputs(const StreamFormat& format, const std::vector<CableFrame>& input,
                                       ConversionCounters* counters = nullptr) {
    // Reading four bytes per channel assumes a 32-bit PCM format. Mono output is copied to both
    // sides so it compares with a CableFrame.
    CaptureConverter capture;
    InitCaptureConverter(&capture, &format);
    std::vector<CableFrame> outputs;
    for (const CableFrame& frame : input) {
        UCHAR encoded[8] = {};
        if (CaptureConverterStep(&capture, frame, encoded)) {
            const LONG left = static_cast<LONG>(ReadLittleEndian(encoded, 4));
            const LONG right =
                format.Channels == 2 ? static_cast<LONG>(ReadLittleEndian(encoded + 4, 4)) : left;
            outputs.push_back({left, right});
        }
    }
    // Counters are copied out only for callers that pass a destination.
    if (counters != nullptr) {
        *counters = capture.Counters;
    }
    return outputs;
}

// The impulse 1 << 30 is unity in Q30, so each output equals one tap exactly. The input is three
// histories long, so the impulse leaves the history and the later outputs must fall to zero.
TEST(RateConverters, CaptureImpulseResponseIsTheDecimationTable) {
    for (ULONG channels : {1u, 2u}) {
        for (ULONG rate : {24000u, 16000u}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, 32-bit PCM, " << channels << " channels");
            const ULONG factor = 48000 / rate;
            const LONG* taps = factor == 2 ? Down2Taps : Down3Taps;
            std::vector<CableFrame> input(3 * CaptureHistoryFrames, CableFrame{0, 0});
            input[0] = {1 << 30, 1 << 30};
            const auto outputs = CaptureOutputs({rate, channels, SampleTypePcm32}, input);
            // Integer division: one output per Factor inputs, and a trailing partial group yields
            // none.
            ASSERT_EQ(outputs.size(), input.size() / factor);
            for (size_t k = 1; k <= outputs.size(); ++k) {
                // The k-th output sees the impulse factor x k - 1 frames back.
                const size_t tap = factor * k - 1;
                const LONG expected = tap < DecimationTaps ? taps[tap] : 0;
                ASSERT_EQ(outputs[k - 1], (CableFrame{expected, expected})) << "output " << k;
            }
        }
    }
    // The design's own figures: the first outputs at 24 kHz, and where the peak lands.
    const auto outputs24 = CaptureOutputs({24000, 2, SampleTypePcm32}, [] {
        std::vector<CableFrame> in(120, CableFrame{0, 0});
        in[0] = {1 << 30, 1 << 30};
        return in;
    }());
    // At factor 2, output index k reads tap 2k + 1, so these are taps 1, 3, 5, 7 and 9.
    const LONG first[] = {4819, -5569, 3102, 4692, -19662};
    for (size_t k = 0; k < std::size(first); ++k) {
        EXPECT_EQ(outputs24[k].Left, first[k]);
    }
    // Indices 47 and 48 read taps 95 and 97, so the peak value appears on two consecutive outputs.
    EXPECT_EQ(outputs24[47].Left, 337425834);
    EXPECT_EQ(outputs24[48].Left, 337425834);
}

// With a unity impulse on step 1, step s of phase p must equal Up2Phases or Up3Phases[p][s - 1].
// It must be zero once s passes InterpolationPhaseTaps, and the run goes on for two histories to
// show that.
TEST(RateConverters, RenderImpulseResponseIsThePolyphaseTable) {
    for (ULONG rate : {24000u, 16000u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        const ULONG factor = 48000 / rate;
        RenderConverter render;
        const StreamFormat format{rate, 2, SampleTypePcm32};
        InitRenderConverter(&render, &format);
        for (ULONG step = 1; step <= 2 * RenderHistoryFrames; ++step) {
            // The impulse is written as raw 32-bit PCM, so decoding adds no rounding or counts.
            const auto frame = Pcm32Frame(step == 1 ? 1 << 30 : 0, step == 1 ? 1 << 30 : 0, 2);
            CableFrame output[3] = {};
            ASSERT_EQ(RenderConverterStep(&render, frame.data(), output), factor);
            for (ULONG phase = 0; phase < factor; ++phase) {
                const LONG* taps = factor == 2 ? Up2Phases[phase] : Up3Phases[phase];
                const LONG expected = step <= InterpolationPhaseTaps ? taps[step - 1] : 0;
                ASSERT_EQ(output[phase], (CableFrame{expected, expected}))
                    << "step " << step << " phase " << phase;
            }
        }
    }
}

// Following the rule traced above, step 1 at 24 kHz shows entry 0 of each phase, step 49 shows
// entry 48, and step 33 at 16 kHz shows entry 32 of all three phases.
TEST(RateConverters, RenderImpulseShowsTheDesignCheckValues) {
    struct Expected {
        ULONG Rate;
        ULONG Step;
        std::vector<LONG> Values;
    };
    const Expected cases[] = {
        {24000, 1, {-5577, 9637}},
        {24000, 49, {966369640, 674848521}},
        {16000, 33, {966363250, 829153938, 486723597}},
    };
    for (const auto& c : cases) {
        const StreamFormat format{c.Rate, 2, SampleTypePcm32};
        RenderConverter render;
        InitRenderConverter(&render, &format);
        CableFrame output[3] = {};
        // output keeps only the frames of the last step, the one named by Step.
        for (ULONG step = 1; step <= c.Step; ++step) {
            const auto frame = Pcm32Frame(step == 1 ? 1 << 30 : 0, step == 1 ? 1 << 30 : 0, 2);
            RenderConverterStep(&render, frame.data(), output);
        }
        for (size_t i = 0; i < c.Values.size(); ++i) {
            EXPECT_EQ(output[i], (CableFrame{c.Values[i], c.Values[i]})) << c.Rate << " Hz step " << c.Step;
        }
    }
}

// Result of feeding a constant: the converter's counters, and whether every output checked after
// the history filled equalled the constant exactly.
struct Settling {
    ConversionCounters Counters;
    bool Settled;
    std::vector<CableFrame> Late; // outputs once the history is full
};

// Feeds a 32-bit PCM render converter (no decode clipping) Frames copies of Value.
Settling RenderConstant(ULONG rate, ULONG channels, LONG value, ULONG frames) {
    const StreamFormat format{rate, channels, SampleTypePcm32};
    RenderConverter render;
    InitRenderConverter(&render, &format);
    const auto frame = Pcm32Frame(value, value, channels);
    // Settled starts true and is ANDed over every checked output, so a single mismatch clears it.
    Settling result{{}, true, {}};
    for (ULONG step = 1; step <= frames; ++step) {
        CableFrame output[3];
        const ULONG count = RenderConverterStep(&render, frame.data(), output);
        // From this step on the history holds only copies of value. Earlier outputs come from
        // partial sums while the history fills, and they are counted but not compared.
        if (step >= RenderHistoryFrames) {
            for (ULONG i = 0; i < count; ++i) {
                result.Settled = result.Settled && output[i] == (CableFrame{value, value});
            }
        }
    }
    result.Counters = render.Counters;
    return result;
}

// The capture counterpart: the same constant goes through CaptureOutputs, and the settling test
// runs over outputs instead of steps.
Settling CaptureConstant(ULONG rate, ULONG channels, LONG value, ULONG frames) {
    ConversionCounters counters{};
    const auto outputs = CaptureOutputs({rate, channels, SampleTypePcm32},
                                        std::vector<CableFrame>(frames, CableFrame{value, value}), &counters);
    Settling result{counters, true, {}};
    const ULONG factor = 48000 / rate;
    for (size_t k = 0; k < outputs.size(); ++k) {
        // Output k + 1 comes with input factor x (k + 1); from input 193 on the history is full.
        if (factor * (k + 1) >= CaptureHistoryFrames) {
            result.Settled = result.Settled && outputs[k] == (CableFrame{value, value});
        }
    }
    return result;
}

TEST(RateConverters, FullScaleConstantsSaturateWhileFillingAndThenSettleExactly) {
    // 32-bit PCM on both sides, so every clip counted here is the filter's own overshoot (counted
    // once per saturated channel value, so the stream's channel count does not change it).
    struct Case {
        ULONG Rate;
        uint64_t RenderClips;
        uint64_t CaptureClips;
    };
    // The render clips are the same at both rates, while the capture clips differ by rate. Each
    // count must hold for mono and stereo and for both limits.
    const Case cases[] = {{24000, 94, 48}, {16000, 94, 32}};
    for (const auto& c : cases) {
        for (ULONG channels : {1u, 2u}) {
            for (LONG value : {INT32_MAX, INT32_MIN}) {
                SCOPED_TRACE(::testing::Message()
                             << c.Rate << " Hz, " << channels << " channels, value " << value);
                // Three histories, so a long stretch after the fill is checked for exact settling.
                const Settling render = RenderConstant(c.Rate, channels, value, 3 * RenderHistoryFrames);
                EXPECT_EQ(render.Counters.ClippedSamples, c.RenderClips);
                EXPECT_TRUE(render.Settled);
                const Settling capture = CaptureConstant(c.Rate, channels, value, 3 * CaptureHistoryFrames);
                EXPECT_EQ(capture.Counters.ClippedSamples, c.CaptureClips);
                EXPECT_TRUE(capture.Settled);
                // The output is 32-bit PCM, which stores every value exactly, so no encode may
                // count as inexact.
                EXPECT_EQ(capture.Counters.EncodeInexactSamples, 0u);
            }
        }
    }
}

TEST(RateConverters, OrdinaryConstantsSettleExactlyWithoutClipping) {
    for (ULONG rate : {24000u, 16000u}) {
        // Mid-range values of both signs, and 1 and -1, where a rounding error would show as a
        // wrong unit.
        for (LONG value : {123456789, -987654321, 1, -1}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, value " << value);
            const Settling render = RenderConstant(rate, 2, value, 2 * RenderHistoryFrames);
            EXPECT_TRUE(render.Settled);
            EXPECT_EQ(render.Counters.ClippedSamples, 0u);
            const Settling capture = CaptureConstant(rate, 2, value, 2 * CaptureHistoryFrames);
            EXPECT_TRUE(capture.Settled);
            EXPECT_EQ(capture.Counters.ClippedSamples, 0u);
        }
    }
}

TEST(RateConverters, FullScaleStepOvershootsAndIsCountedPerSaturatedChannel) {
    for (ULONG rate : {24000u, 16000u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz, 32-bit PCM stereo");
        // Settled at the negative limit, then a step to the positive limit.
        std::vector<CableFrame> input(2 * CaptureHistoryFrames, CableFrame{INT32_MIN, INT32_MIN});
        // Running the negative part alone gives the clips from the fill. The converter starts
        // fresh each run, so subtracting it leaves only the clips caused by the edge.
        const ConversionCounters settled = [&] {
            ConversionCounters counters{};
            CaptureOutputs({rate, 2, SampleTypePcm32}, input, &counters);
            return counters;
        }();
        input.resize(4 * CaptureHistoryFrames, CableFrame{INT32_MAX, INT32_MAX});
        ConversionCounters counters{};
        const auto outputs = CaptureOutputs({rate, 2, SampleTypePcm32}, input, &counters);

        // The ringing on both sides of the edge saturates whole output frames, both channels alike.
        const uint64_t stepClips = counters.ClippedSamples - settled.ClippedSamples;
        EXPECT_GT(stepClips, 0u);
        // Both channels carry identical values, so every saturated output frame adds two, and the
        // difference must be even.
        EXPECT_EQ(stepClips % 2, 0u);
        // After two histories at the positive limit the output must have settled there exactly.
        EXPECT_EQ(outputs.back(), (CableFrame{INT32_MAX, INT32_MAX}));
    }
}

TEST(RateConverters, DrainingWithZeroFramesYields192CableFrames) {
    for (ULONG rate : {24000u, 16000u}) {
        for (ULONG type : {SampleTypePcm16, SampleTypePcm24, SampleTypePcm32, SampleTypeFloat32}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, type " << type);
            const StreamFormat format{rate, 2, type};
            RenderConverter render;
            InitRenderConverter(&render, &format);
            // Ten steps of a nonzero frame put signal into the history before the drain begins.
            const UCHAR loud[8] = {0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0xBE};
            CableFrame output[3];
            for (int i = 0; i < 10; ++i) {
                RenderConverterStep(&render, loud, output);
            }
            const ConversionCounters before = render.Counters;
            const UCHAR zero[8] = {};
            ULONG yielded = 0;
            // The drain must give exactly RenderFlushCableFrames frames at factor 2 and at factor
            // 3. So the step count times Factor must come out equal to it.
            for (ULONG i = 0; i < RenderFlushCableFrames / render.Factor; ++i) {
                yielded += RenderConverterStep(&render, zero, output);
            }
            EXPECT_EQ(yielded, RenderFlushCableFrames);
            EXPECT_EQ(render.Counters.FramesOut - before.FramesOut, RenderFlushCableFrames);
            EXPECT_EQ(render.Counters.FramesIn - before.FramesIn, RenderFlushCableFrames / render.Factor);
        }
    }
}

// Direct convolution over the whole signal, frames before the start being silence: what every
// output must be, however the circular history happens to be positioned.
CableFrame Convolve(const std::vector<CableFrame>& signal, size_t newest, const LONG* taps, size_t count,
                    uint64_t* clipped) {
    int64_t sums[2] = {0, 0};
    // k <= newest stops at the first frame, which makes everything before the signal silence.
    for (size_t k = 0; k < count && k <= newest; ++k) {
        sums[0] += int64_t{signal[newest - k].Left} * taps[k];
        sums[1] += int64_t{signal[newest - k].Right} * taps[k];
    }
    LONG out[2];
    for (int c = 0; c < 2; ++c) {
        const int64_t s = sums[c];
        // Nonnegative sums add 2^29 and shift; negative sums round their magnitude the same way
        // and negate. So halves go away from zero: -3 × 2^29 gives (2^29 + 3 × 2^29) >> 30 = 2,
        // then -2.
        const int64_t y = s >= 0 ? (s + (1 << 29)) >> 30 : -(((1 << 29) - s) >> 30);
        // Each channel whose rounded value did not fit is clamped and adds one to the clip total.
        out[c] = static_cast<LONG>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
        *clipped += (y != out[c]) ? 1 : 0;
    }
    return {out[0], out[1]};
}

// A fixed seed makes mt19937 give the same signal on every run, so a failing output index can be
// reproduced.
std::vector<CableFrame> RandomSignal(size_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<CableFrame> signal(frames);
    for (auto& frame : signal) {
        // Mostly loud audio, with runs of full scale so that the outputs also clip.
        const bool fullScale = (random() % 16) == 0;
        frame.Left = fullScale ? ((random() & 1) ? INT32_MAX : INT32_MIN) : static_cast<LONG>(random());
        // Right is shifted down by 0 to 7 bits, so its level varies from frame to frame.
        frame.Right = static_cast<LONG>(random()) >> (random() % 8);
    }
    return signal;
}

TEST(RateConverters, LongSignalsMatchDirectConvolutionAtEveryHistoryPosition) {
    // Five capture histories plus a remainder, so the circular history wraps several times and the
    // checks cover many starting positions.
    const auto signal = RandomSignal(5 * CaptureHistoryFrames + 17, 314159);
    for (ULONG rate : {24000u, 16000u}) {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        const ULONG factor = 48000 / rate;

        uint64_t expectedClips = 0;
        ConversionCounters counters{};
        const auto outputs = CaptureOutputs({rate, 2, SampleTypePcm32}, signal, &counters);
        for (size_t k = 0; k < outputs.size(); ++k) {
            // Output k is produced by input Factor × (k + 1), the same alignment the impulse test
            // relies on.
            const size_t newest = factor * (k + 1) - 1;
            ASSERT_EQ(outputs[k], Convolve(signal, newest, factor == 2 ? Down2Taps : Down3Taps,
                                           DecimationTaps, &expectedClips))
                << "capture output " << k;
        }
        // The clip count must match as well, one per channel that the reference had to clamp.
        EXPECT_EQ(counters.ClippedSamples, expectedClips);

        const StreamFormat format{rate, 2, SampleTypePcm32};
        RenderConverter render;
        InitRenderConverter(&render, &format);
        expectedClips = 0;
        // Each render input n gives Factor frames. Phase p must equal the convolution of inputs
        // 0..n with that phase's taps.
        for (size_t n = 0; n < signal.size(); ++n) {
            const auto frame = Pcm32Frame(signal[n].Left, signal[n].Right, 2);
            CableFrame output[3];
            ASSERT_EQ(RenderConverterStep(&render, frame.data(), output), factor);
            for (ULONG phase = 0; phase < factor; ++phase) {
                const LONG* taps = factor == 2 ? Up2Phases[phase] : Up3Phases[phase];
                ASSERT_EQ(output[phase], Convolve(signal, n, taps, InterpolationPhaseTaps, &expectedClips))
                    << "render input " << n << " phase " << phase;
            }
        }
        EXPECT_EQ(render.Counters.ClippedSamples, expectedClips);
    }
}

} // namespace
