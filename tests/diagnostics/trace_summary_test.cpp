// Emitting summaries: the four slot summary events with their shared number, numbers taken while
// tracing is off, the exhausted sequence, and the device summary with its 100 ns conversion.
#include "traced_driver.h"

#include <memory>

namespace {

// Generation 3 and a 10 MHz counter supply the 3 in each summary head and the 10000000 in the
// device summary. At 10 MHz one count is exactly 100 ns, so a LongestCallbackQpc of 4321 converts
// to 4321.
std::unique_ptr<CV_ADAPTIVE_DEVICE> NewDevice() {
    auto device = std::make_unique<CV_ADAPTIVE_DEVICE>();
    device->Generation = 3;
    device->QpcFrequency = 10000000;
    return device;
}

// A summary whose counter n holds 1000 + n and whose converter counters are 501 to 506.
SlotSummary MakeSummary(ULONG slot, ULONG64 serial) {
    SlotSummary s{};
    s.Valid = 1;
    s.Slot = slot;
    s.SerialNumber = serial;
    s.PresentationFrames = 96000;
    s.PresentationQpc = 20000123;
    s.Format = StreamFormat{16000, 1, SampleTypeFloat32};
    // Statistics is written as StreamStatisticsCount consecutive ULONG64 values, so counter n
    // lands at index n - 1.
    for (ULONG n = 1; n <= StreamStatisticsCount; ++n) {
        ((ULONG64*)&s.Statistics)[n - 1] = 1000 + n;
    }
    // Event 12 carries only the last four of these (503 to 506); 501 and 502 appear in no event.
    s.ConverterCounters = ConversionCounters{501, 502, 503, 504, 505, 506};
    return s;
}

// Turns counter numbers into the values MakeSummary gave them, e.g. {13, 14} becomes {1013, 1014},
// so each expected tail can be written by counter number in the order the event carries it.
std::vector<uint64_t> Counters(std::initializer_list<ULONG> numbers) {
    std::vector<uint64_t> values;
    for (ULONG n : numbers) {
        values.push_back(1000 + n);
    }
    return values;
}

// The values after the summary head, as numbers.
std::vector<uint64_t> Tail(const cvreport::TraceRecord& event) {
    std::vector<uint64_t> values;
    // Starting at 6 skips the six head values that all four slot events share.
    for (size_t i = 6; i < event.Values.size(); ++i) {
        values.push_back(event.Values[i].Number);
    }
    return values;
}

} // namespace

using TraceSummaryTest = TracedDriverTest;

TEST_F(TraceSummaryTest, SlotSummaryIsFourEventsWithTheCountersInTheirPlaces) {
    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    auto device = NewDevice();
    SlotSummary summary = MakeSummary(2, 17);
    TraceSlotSummary(device.get(), &summary);

    std::vector<cvreport::TraceRecord> events = DecodedEvents();
    ASSERT_EQ(events.size(), 4u);
    // The four slot events in the order they are emitted.
    const USHORT numbers[] = {11, 12, 13, 23};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(numbers[i]);
        EXPECT_EQ(events[i].Unit, CvTraceUnitStream);
        EXPECT_EQ(events[i].Number, numbers[i]);
        const std::vector<uint64_t> head = {events[i].Values[0].Number, events[i].Values[1].Number,
                                            events[i].Values[2].Number, events[i].Values[3].Number,
                                            events[i].Values[4].Number, events[i].Values[5].Number};
        // The head is the summary number 1 (the sequence starts at 0), generation 3, slot 2,
        // serial 17, 96000 frames and the presentation counter. All four events carry the same
        // summary number.
        EXPECT_EQ(head, (std::vector<uint64_t>{1, 3, 2, 17, 96000, 20000123}));
    }
    // Event 11 carries the format as rate, channels and sample type, followed by counters 1 to 9.
    std::vector<uint64_t> flow = {16000, 1, SampleTypeFloat32};
    std::vector<uint64_t> flowCounters = Counters({1, 2, 3, 4, 5, 6, 7, 8, 9});
    flow.insert(flow.end(), flowCounters.begin(), flowCounters.end());
    EXPECT_EQ(Tail(events[0]), flow);

    // Counter 15 is skipped, and the packet counters are followed by the converter counters.
    std::vector<uint64_t> packets = Counters({13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    packets.insert(packets.end(), {503, 504, 505, 506});
    EXPECT_EQ(Tail(events[1]), packets);

    // Event 13 is not in numeric order: 26 and 27, then 10 to 12, then 30 to 33, then 28 and 29.
    // Event 23 carries 34 to 45.
    EXPECT_EQ(Tail(events[2]), Counters({26, 27, 10, 11, 12, 30, 31, 32, 33, 28, 29}));
    EXPECT_EQ(Tail(events[3]), Counters({34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}));
    // Four events took a single sequence number.
    EXPECT_EQ(device->SummarySequence, 1u);
}

TEST_F(TraceSummaryTest, SummariesTakeTheirNumberWhileTracingIsOff) {
    auto device = NewDevice();
    SlotSummary summary = MakeSummary(0, 1);
    TraceSlotSummary(device.get(), &summary);
    // With no session enabled nothing is written, yet each call still advances the sequence.
    TraceSlotSummary(device.get(), &summary);
    EXPECT_EQ(device->SummarySequence, 2u);
    EXPECT_TRUE(session_.Events().empty());

    EnableTracing(0x1, TRACE_LEVEL_INFORMATION); // the summaries' flag is not enabled
    TraceSlotSummary(device.get(), &summary);
    EXPECT_EQ(device->SummarySequence, 3u);
    EXPECT_TRUE(session_.Events().empty());

    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    TraceSlotSummary(device.get(), &summary);
    std::vector<cvreport::TraceRecord> events = DecodedEvents();
    ASSERT_EQ(events.size(), 4u);
    for (const cvreport::TraceRecord& event : events) {
        // The fourth call carries 4 in all four events, so the three untraced calls used 1 to 3.
        EXPECT_EQ(event.Value("SummaryNumber"), 4u);
    }
}

TEST_F(TraceSummaryTest, ExhaustedSequenceReportsTheStreamOnceAndStaysExhausted) {
    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    auto device = NewDevice();
    // At the top value no further number can be taken.
    device->SummarySequence = ~0ull;
    SlotSummary summary = MakeSummary(4, 88);
    TraceSlotSummary(device.get(), &summary);

    std::vector<cvreport::TraceRecord> events = DecodedEvents();
    ASSERT_EQ(events.size(), 1u);
    // The exhausted summary emits one event naming the stream by generation, slot and serial,
    // instead of four summary events.
    EXPECT_EQ(events[0].Name, "SummarySequenceExhausted");
    EXPECT_EQ(events[0].Value("Generation"), 3u);
    EXPECT_EQ(events[0].Value("Slot"), 4u);
    EXPECT_EQ(events[0].Value("SerialNumber"), 88u);
    // The sequence does not wrap to 0.
    EXPECT_EQ(device->SummarySequence, ~0ull);

    // An error event: it is still reported when only errors are enabled.
    session_.TakeEvents();
    EnableTracing(0x2, TRACE_LEVEL_ERROR);
    TraceSlotSummary(device.get(), &summary);
    // With the earlier event taken, the next call again yields exactly one event at error level.
    EXPECT_EQ(session_.Events().size(), 1u);
}

// An empty record describes no stream: it is not emitted and takes no number.
TEST_F(TraceSummaryTest, EmptySummaryIsNotEmitted) {
    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    auto device = NewDevice();
    // A zeroed record has Valid 0, unlike the records MakeSummary builds.
    SlotSummary empty{};
    TraceSlotSummary(device.get(), &empty);
    EXPECT_EQ(device->SummarySequence, 0u);
    EXPECT_TRUE(session_.Events().empty());
}

TEST_F(TraceSummaryTest, DeviceSummaryCarriesTheEngineCounters) {
    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    auto device = NewDevice();
    // Each field gets a distinct value, so the order of the values in the event can be checked.
    device->TickOriginQpc = 123456789;
    device->ProcessedMs = 5000;
    device->TimerCallbacks = 4990;
    device->SkippedMs = 3;
    device->MostMsDue = 6;
    device->CatchUpMs = 7;
    device->LongestCallbackQpc = 4321;
    TraceDeviceSummary(device.get());

    std::vector<cvreport::TraceRecord> events = DecodedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Unit, CvTraceUnitDevice) << "the engine timer is the device's, not a stream's";
    std::vector<uint64_t> values;
    for (const cvreport::NamedValue& v : events[0].Values) {
        values.push_back(v.Number);
    }
    // The last two values are the longest callback in counts and in 100 ns: 4321 × 10^7 / 10^7 =
    // 4321.
    EXPECT_EQ(values, (std::vector<uint64_t>{3, 10000000, 123456789, 5000, 4990, 3, 6, 7, 4321, 4321}));
}

// The conversion is split at whole seconds, so it is exact where v x 10^7 would overflow 64 bits.
TEST_F(TraceSummaryTest, LongestCallbackIn100nsIsExactForAnyCounterValue) {
    EnableTracing(0x2, TRACE_LEVEL_INFORMATION);
    struct Case {
        ULONG64 Counts;
        ULONG64 Frequency;
    };
    const Case cases[] = {
        {0, 10000000},
        {1, 3},                           // below one unit: discarded
        {2, 3},                           // 6666666.67 -> 6666666
        {3579545, 3579545},               // one second at the ACPI timer's rate
        {3579546, 3579545},               // one second and a remainder
        {0x5000000000000000ull, 3579545}, // v x 10^7 overflows 64 bits; the result does not
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
        {1000, 1}, // the result itself must fit: 10^10
    };
    auto device = NewDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Counts);
        device->LongestCallbackQpc = c.Counts;
        // The same device is reused, so each case sets both fields before tracing.
        device->QpcFrequency = c.Frequency;
        TraceDeviceSummary(device.get());
        std::vector<cvreport::TraceRecord> events = DecodedEvents();
        // The events are cleared on every pass, so the next pass decodes only its own event.
        session_.TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        // The reference is computed in 128 bits. For example, 3579546 × 10^7 / 3579545 =
        // 10000002.79, which truncates to 10000002.
        const unsigned __int128 exact = (unsigned __int128)c.Counts * 10000000u / c.Frequency;
        // Guards the table itself: every case's true result must fit in 64 bits.
        ASSERT_LE(exact, (unsigned __int128)~0ull);
        EXPECT_EQ(events[0].Value("LongestCallback100ns"), (uint64_t)exact);
    }
}
