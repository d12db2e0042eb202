// Recording a stream into its slot's summary: newest serial wins, and the summary carries the
// counters of the stream's own converter.
#include "diagnostics/cv_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Records are large; zero-filled on the heap as the framework allocates them.
struct Records {
    std::unique_ptr<CV_ADAPTIVE_DEVICE> Device = std::make_unique<CV_ADAPTIVE_DEVICE>();
    std::unique_ptr<CV_ADAPTIVE_STREAM> Stream = std::make_unique<CV_ADAPTIVE_STREAM>();

    Records() { Stream->DeviceContext = Device.get(); }
};

// A stream whose every recorded field holds a value of its own.
void FillStream(CV_ADAPTIVE_STREAM* stream, ULONG slot, ULONG64 serial) {
    stream->Slot = slot;
    stream->SerialNumber = serial;
    stream->PresentationFrames = 48000 + serial;
    stream->PresentationQpc = 10000000 + serial;
    stream->Format = StreamFormat{24000, 2, SampleTypePcm24};
    for (ULONG n = 1; n <= StreamStatisticsCount; ++n) {
        ((ULONG64*)&stream->Statistics)[n - 1] = serial * 1000 + n;
    }
    stream->RenderConverter.Counters = ConversionCounters{11, 12, 13, 14, 15, 16};
    stream->CaptureConverter.Counters = ConversionCounters{21, 22, 23, 24, 25, 26};
}

} // namespace

TEST(SlotSummaryTest, RecordCopiesTheStreamAndItsOwnConvertersCounters) {
    struct Case {
        ULONG Slot;
        ULONG64 ExpectedClipped; // ClippedSamples of the converter the slot's direction uses
    };
    for (const Case c : {Case{0, 13}, Case{1, 23}, Case{4, 23}}) {
        SCOPED_TRACE(c.Slot);
        Records r;
        FillStream(r.Stream.get(), c.Slot, 9);
        RecordSlotSummary(r.Stream.get());

        const SlotSummary& s = r.Device->SlotSummaries[c.Slot];
        EXPECT_EQ(s.Valid, 1);
        EXPECT_EQ(s.Slot, c.Slot);
        EXPECT_EQ(s.SerialNumber, 9u);
        EXPECT_EQ(s.PresentationFrames, 48009u);
        EXPECT_EQ(s.PresentationQpc, 10000009u);
        EXPECT_EQ(s.Format.SampleRate, 24000u);
        EXPECT_EQ(s.Format.Channels, 2u);
        EXPECT_EQ(s.Format.SampleType, SampleTypePcm24);
        EXPECT_EQ(memcmp(&s.Statistics, &r.Stream->Statistics, sizeof(StreamStatistics)), 0);
        EXPECT_EQ(s.ConverterCounters.ClippedSamples, c.ExpectedClipped);
        EXPECT_EQ(s.ConverterCounters.FramesIn, c.ExpectedClipped - 2);
        EXPECT_EQ(s.ConverterCounters.EncodeInexactSamples, c.ExpectedClipped + 3);
        for (ULONG other = 0; other < StreamSlotCount; ++other) {
            if (other != c.Slot) {
                EXPECT_EQ(r.Device->SlotSummaries[other].Valid, 0) << "slot " << other;
            }
        }
    }
}

TEST(SlotSummaryTest, NewestSerialWins) {
    struct Case {
        const char* Name;
        bool Recorded;        // a summary is already in the slot
        ULONG64 OldSerial;    // its serial number
        ULONG64 NewSerial;    // the stream being recorded
        ULONG64 ExpectSerial; // serial in the slot afterwards (0 = still empty)
    };
    const Case cases[] = {
        {"empty slot takes the stream", false, 0, 5, 5},
        {"newer stream replaces", true, 5, 6, 6},
        {"same stream records again", true, 5, 5, 5},
        {"older stream leaves the newer", true, 6, 5, 6},
        {"unpublished stream records nothing", false, 0, 0, 0},
        {"unpublished stream keeps the old", true, 5, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Records r;
        if (c.Recorded) {
            FillStream(r.Stream.get(), 2, c.OldSerial);
            RecordSlotSummary(r.Stream.get());
        }
        FillStream(r.Stream.get(), 2, c.NewSerial);
        r.Stream->Statistics.RunCount = 777; // tells whether this recording landed
        RecordSlotSummary(r.Stream.get());

        const SlotSummary& s = r.Device->SlotSummaries[2];
        EXPECT_EQ(s.Valid, c.ExpectSerial != 0 ? 1 : 0);
        EXPECT_EQ(s.SerialNumber, c.ExpectSerial);
        const bool landed = c.ExpectSerial != 0 && c.ExpectSerial == c.NewSerial;
        EXPECT_EQ(s.Statistics.RunCount == 777, landed);
        if (c.ExpectSerial != 0) {
            EXPECT_EQ(s.PresentationFrames, 48000 + c.ExpectSerial);
        }
    }
}

// A stream that was detached by the device release and then cleaned up after a newer stream took
// its slot must not bring its old summary back.
TEST(SlotSummaryTest, LateCleanupOfAnOldStreamLeavesTheNewerSummary) {
    Records r;
    auto old = std::make_unique<CV_ADAPTIVE_STREAM>();
    old->DeviceContext = r.Device.get();
    FillStream(old.get(), 1, 3);
    RecordSlotSummary(old.get()); // detached at release hardware

    FillStream(r.Stream.get(), 1, 4);
    RecordSlotSummary(r.Stream.get()); // the newer stream stops

    old->Statistics.StopsWhileRunning = 99;
    RecordSlotSummary(old.get()); // the old stream's cleanup
    EXPECT_EQ(r.Device->SlotSummaries[1].SerialNumber, 4u);
    EXPECT_EQ(r.Device->SlotSummaries[1].Statistics.StopsWhileRunning, 4 * 1000 + 27u);
}
