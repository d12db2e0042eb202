// Millisecond, counter and 100 ns arithmetic, split at whole seconds: exact against 128-bit
// arithmetic at ordinary and odd counter frequencies, including times where the unsplit products
// would not fit in 64 bits.
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using u128 = unsigned __int128;

struct TimeCase {
    ULONG64 Frequency;
    ULONG64 Value; // engine ms for TickQpc, counter units for the other two
};

const TimeCase Cases[] = {
    {10'000'000, 0},
    {10'000'000, 1},
    {10'000'000, 999},
    {10'000'000, 1001},
    {3'579'545, 1},
    {3'579'545, 999},
    {3'579'545, 123'456'789},
    {2'400'000'000, 1},
    {2'400'000'000, 7'777},
    // ms after which ms x frequency no longer fits in 64 bits.
    {2'400'000'000, 8'000'000'001},
    {3'579'545, 6'000'000'000'001},
    {1, 5},
    {1'799'999'999'999, 3'141'592'653},
};

TEST(EngineTime, TickQpcIsTheExactFloorOfMsTimesFrequency) {
    for (const TimeCase& c : Cases) {
        auto device = std::make_unique<CV_ADAPTIVE_DEVICE>();
        device->QpcFrequency = c.Frequency;
        device->TickOriginQpc = 12345;
        ULONG64 expected = 12345 + (ULONG64)((u128)c.Value * c.Frequency / 1000);
        EXPECT_EQ(TickQpc(device.get(), c.Value), expected) << c.Frequency << " Hz, ms " << c.Value;
    }
}

TEST(EngineTime, ElapsedMsAndHundredNanosecondsAreExactFloors) {
    for (const TimeCase& c : Cases) {
        auto device = std::make_unique<CV_ADAPTIVE_DEVICE>();
        device->QpcFrequency = c.Frequency;
        device->TickOriginQpc = 777;
        ULONG64 counts = c.Value;
        EXPECT_EQ(ElapsedEngineMs(device.get(), 777 + counts), (ULONG64)((u128)counts * 1000 / c.Frequency))
            << c.Frequency << " Hz, counts " << counts;
        EXPECT_EQ(QpcTo100ns(counts, c.Frequency), (ULONG64)((u128)counts * 10'000'000 / c.Frequency))
            << c.Frequency << " Hz, counts " << counts;
    }
}

TEST(EngineTime, ACounterBeforeTheOriginHasNoElapsedMs) {
    auto device = std::make_unique<CV_ADAPTIVE_DEVICE>();
    device->QpcFrequency = 10'000'000;
    device->TickOriginQpc = 50'000;
    EXPECT_EQ(ElapsedEngineMs(device.get(), 49'999), 0u);
    EXPECT_EQ(ElapsedEngineMs(device.get(), 60'000), 1u);
}

// Frame offsets inside an engine ms at 10 MHz: frame 1 of a 48 kHz stream at +208, frame 47 at
// +9791 and its end at +10000; frame 1 of a 16 kHz stream at +625.
TEST(EngineTime, FrameOffsetsInsideAMillisecond) {
    EXPECT_EQ(FramesToQpc(1, 48000, 10'000'000), 208u);
    EXPECT_EQ(FramesToQpc(47, 48000, 10'000'000), 9791u);
    EXPECT_EQ(FramesToQpc(48, 48000, 10'000'000), 10000u);
    EXPECT_EQ(FramesToQpc(1, 16000, 10'000'000), 625u);
    EXPECT_EQ(FramesToQpc(1, 24000, 3'579'545), 149u);
    EXPECT_EQ(FramesToQpc(48'001, 48000, 2'400'000'000), (ULONG64)((u128)48'001 * 2'400'000'000 / 48000));
}

// The per-frame boundaries of a tick, stepped without division, are the split-at-seconds values.
TEST(EngineTime, FrameClockStepsThroughTheSameBoundaries) {
    for (ULONG64 frequency : {10'000'000ull, 3'579'545ull, 2'400'000'000ull, 1ull, 47'999ull}) {
        for (ULONG rate : {16000u, 24000u, 48000u}) {
            FrameClock clock;
            StartFrameClock(&clock, 99, rate, frequency);
            for (ULONG64 n = 1; n <= rate; ++n) {
                ASSERT_EQ(NextFrameBoundary(&clock), 99 + FramesToQpc(n, rate, frequency))
                    << frequency << " Hz, " << rate << " frames/s, frame " << n;
            }
            // And in jumps of any length, mixed with single steps.
            StartFrameClock(&clock, 99, rate, frequency);
            ULONG64 n = 0;
            for (ULONG jump = 0; n + jump <= 3 * rate; jump = (jump * 7 + 5) % 131) {
                n += jump;
                ASSERT_EQ(SkipFrameBoundaries(&clock, (ULONG)jump), 99 + FramesToQpc(n, rate, frequency))
                    << frequency << " Hz, " << rate << " frames/s, after a jump of " << jump << " to " << n;
                n += 1;
                ASSERT_EQ(NextFrameBoundary(&clock), 99 + FramesToQpc(n, rate, frequency));
            }
        }
    }
}

} // namespace
