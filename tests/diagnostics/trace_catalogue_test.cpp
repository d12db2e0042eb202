// Every catalogued event leaves the driver through CV_TRACE with its values in order and at their
// widths, reaches the session, and decodes by name. The expected layouts are written out here
// independently of the catalogue list, so a slip in the list shows up as a mismatch.
#include "traced_driver.h"

#include <string>

namespace {

// Width letters: L = 4 bytes (u32 or status), Q = 8 bytes (u64 or pointer), G = 16 bytes (GUID).
struct ExpectedEvent {
    // Index of the trace unit, such as CvTraceUnitDriver.
    ULONG Unit;
    // Event number within its unit; in this table each unit's numbers start at 10.
    USHORT Number;
    // Trace level the event is sent at.
    UCHAR Level;
    // One width letter per value, in emission order.
    const char* Widths;
};

// The same values as TRACE_LEVEL_ERROR and TRACE_LEVEL_INFORMATION, which the filter tests enable
// by.
constexpr UCHAR Err = 2;
constexpr UCHAR Info = 4;

// The six values that stream events 11, 12, 13 and 23 share at their start; it is undefined after
// the table so it goes no further.
#define SUMMARY_HEAD "QQLQQQ"
// Must follow the catalogue's emission order, because the emission test pairs the i-th event sent
// with the i-th entry here.
const ExpectedEvent Expected[] = {
    {CvTraceUnitDriver, 10, Info, ""},
    {CvTraceUnitDriver, 11, Err, "L"},
    {CvTraceUnitDriver, 12, Err, "L"},
    {CvTraceUnitDriver, 13, Err, "LL"},
    {CvTraceUnitDriver, 14, Info, "LL"},
    {CvTraceUnitDriver, 15, Info, ""},
    {CvTraceUnitDevice, 10, Err, "LL"},
    {CvTraceUnitDevice, 11, Info, "QQQQQQQQQQ"},
    {CvTraceUnitDevice, 12, Info, "QQQQQ"},
    {CvTraceUnitStream, 10, Err, "QLQ"},
    {CvTraceUnitStream, 11, Info,
     SUMMARY_HEAD "LLL"
                  "QQQQQQQQQ"},
    {CvTraceUnitStream, 12, Info,
     SUMMARY_HEAD "QQQQQQQQQQQ"
                  "QQQQ"},
    {CvTraceUnitStream, 13, Info, SUMMARY_HEAD "QQQQQQQQQQQ"},
    {CvTraceUnitStream, 15, Info, "QLLLLLLL"},
    {CvTraceUnitStream, 16, Info, "QLQLQQ"},
    {CvTraceUnitStream, 17, Info, "QLQQLL"},
    {CvTraceUnitStream, 18, Info, "QLQLQLQL"},
    {CvTraceUnitStream, 19, Err, "QQQLL"},
    {CvTraceUnitStream, 20, Err, "QQ"},
    {CvTraceUnitStream, 21, Info, "QLQLQLQLL"},
    {CvTraceUnitStream, 22, Info, "QLLLLLG"},
    {CvTraceUnitStream, 23, Info, SUMMARY_HEAD "QQQQQQQQQQQQ"},
    {CvTraceUnitRenderCircuit, 10, Err, "L"},
    {CvTraceUnitRenderCircuit, 11, Err, ""},
    {CvTraceUnitRenderCircuit, 12, Err, "L"},
    {CvTraceUnitRenderCircuit, 13, Err, "L"},
    {CvTraceUnitRenderCircuit, 14, Err, "L"},
    {CvTraceUnitRenderCircuit, 15, Err, "L"},
    {CvTraceUnitRenderCircuit, 16, Info, ""},
    {CvTraceUnitCaptureCircuit, 10, Err, "L"},
    {CvTraceUnitCaptureCircuit, 11, Err, ""},
    {CvTraceUnitCaptureCircuit, 12, Err, "L"},
    {CvTraceUnitCaptureCircuit, 13, Err, "L"},
    {CvTraceUnitCaptureCircuit, 14, Err, "L"},
    {CvTraceUnitCaptureCircuit, 15, Err, "L"},
    {CvTraceUnitCaptureCircuit, 16, Info, ""},
};
#undef SUMMARY_HEAD

// Any letter other than L or Q counts as 16 bytes, the width of G.
size_t WidthOf(char letter) {
    return letter == 'L' ? 4 : letter == 'Q' ? 8 : 16;
}

// Distinct values in emission order, so a swapped or dropped value is seen.
uint32_t NextTestValue = 0;
// Each helper increments the counter before use, so an event's first value is number 1. The high
// bits tell the kinds apart: u32 0x01000000+n, status 0xC0000000+n, u64 0x0100000000000000+n,
// pointer 0x0200000000000000+n.
CvTraceValue TestValueU32() {
    return CvU32(0x01000000u + ++NextTestValue);
}
CvTraceValue TestValueStatus() {
    return CvStatus((NTSTATUS)(0xC0000000u + ++NextTestValue));
}
CvTraceValue TestValueU64() {
    return CvU64(0x0100000000000000ull + ++NextTestValue);
}
CvTraceValue TestValuePtr() {
    return CvPtr((const void*)(uintptr_t)(0x0200000000000000ull + ++NextTestValue));
}
CvTraceValue TestValueGuid() {
    // Only Data1 carries the number; Data4 is fixed so its last byte, 8, can be checked.
    GUID guid{0x5a5a0000u + ++NextTestValue, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    return CvGuid(guid);
}
// Rebuilds the u32 or u64 form of value n; status and pointer values are not covered.
uint64_t ExpectedNumber(char letter, uint32_t n) {
    return letter == 'L' ? 0x01000000u + n : 0x0100000000000000ull + n;
}

// One CV_TRACE per catalogue entry, generated from the list; values are numbered from 1 per event.
void EmitWholeCatalogue() {
// Each value in a catalogue entry expands to ", TestValueKind()", so the entry's value list
// follows the event number as CV_TRACE arguments.
#define EMIT_VALUE(Kind, Name) , TestValue##Kind()
#define EMIT_EVENT(Unit, Number, Level, Name, Values)                                                        \
    NextTestValue = 0;                                                                                       \
    CV_TRACE(CvTraceUnit##Unit, Number Values);
    // The counter is reset before every event, so numbering restarts at 1 for each of them.
    CV_TRACE_CATALOGUE(EMIT_EVENT, EMIT_VALUE)
#undef EMIT_EVENT
#undef EMIT_VALUE
}

} // namespace

using CatalogueTest = TracedDriverTest;

TEST_F(CatalogueTest, DecoderCatalogueMatchesTheExpectedLayouts) {
    // The catalogue and this table must hold the same number of events, so an extra or missing
    // event fails before the per-entry checks.
    ASSERT_EQ(cvreport::CatalogueFormat().Events.size(), std::size(Expected));
    for (const ExpectedEvent& expected : Expected) {
        const cvreport::EventFormat* info =
            cvreport::CatalogueFormat().FindEvent(expected.Unit, expected.Number);
        ASSERT_NE(info, nullptr) << cvreport::CatalogueFormat().FindUnit(expected.Unit)->Name << " event "
                                 << expected.Number;
        EXPECT_EQ(info->Level, expected.Level) << info->Name;
        // Driver events use flag 0x1 and all other units 0x2, the same split the filter tests
        // enable by.
        EXPECT_EQ(info->Flag, expected.Unit == CvTraceUnitDriver ? 0x1u : 0x2u) << info->Name;
        std::string widths;
        for (const cvreport::ValueFormat& value : info->Values) {
            // A width other than 4 or 8 maps to 'G', the reverse of WidthOf.
            widths += value.Width == 4 ? 'L' : value.Width == 8 ? 'Q' : 'G';
        }
        EXPECT_EQ(widths, expected.Widths) << info->Name;
    }
}

TEST_F(CatalogueTest, EveryEventIsEmittedWithItsValuesInOrderAndDecoded) {
    // Flags 0x3 at information level enable every catalogued event, so all of them should arrive.
    EnableTracing(0x3, TRACE_LEVEL_INFORMATION);
    EmitWholeCatalogue();

    const std::vector<cvsim::trace::TraceEvent> events = session_.Events();
    ASSERT_EQ(events.size(), std::size(Expected));
    // The driver filters before sending, so the session refuses nothing.
    EXPECT_EQ(session_.Counters().FilteredOut, 0u);
    for (size_t i = 0; i < events.size(); ++i) {
        const cvsim::trace::TraceEvent& event = events[i];
        const ExpectedEvent& expected = Expected[i];
        SCOPED_TRACE(cvreport::TraceRecordText(cvreport::DecodeTraceRecord(event), {}));
        EXPECT_EQ(event.MessageFlags, 0x2Bu);
        EXPECT_TRUE(IsEqualGUID(event.MessageGuid, CvBuildIdentity.MessageGuids[expected.Unit]));
        EXPECT_TRUE(IsEqualGUID(event.ProviderGuid, CvBuildIdentity.TraceControlGuid));
        EXPECT_EQ(event.Number, expected.Number);
        // Sequence counts sent events from 1, so it checks that none was dropped or reordered.
        EXPECT_EQ(event.Sequence, i + 1);

        const std::string widths = expected.Widths;
        ASSERT_EQ(event.Values.size(), widths.size());
        for (size_t v = 0; v < widths.size(); ++v) {
            ASSERT_EQ(event.Values[v].Width(), WidthOf(widths[v])) << "value " << v + 1;
            const uint32_t n = static_cast<uint32_t>(v + 1);
            if (widths[v] == 'G') {
                EXPECT_EQ(event.Values[v].Guid().Data1, 0x5a5a0000u + n);
                EXPECT_EQ(event.Values[v].Guid().Data4[7], 8);
            } else if (widths[v] == 'L') {
                // A status passes as its 32-bit pattern; both kinds were numbered alike.
                EXPECT_EQ(event.Values[v].U32() & 0x00FFFFFFu, n);
            } else {
                // The 48-bit mask clears the 0x01 or 0x02 top byte of both the u64 and the pointer
                // forms.
                EXPECT_EQ(event.Values[v].U64() & 0x0000FFFFFFFFFFFFull, n);
            }
        }

        cvreport::TraceRecord decoded = cvreport::DecodeTraceRecord(event);
        ASSERT_TRUE(decoded.Ok()) << decoded.Problem;
        EXPECT_EQ(decoded.Build, CvBuildIdentity.BuildName);
        EXPECT_EQ(decoded.Unit, expected.Unit);
        EXPECT_EQ(event.Level, expected.Level);
        ASSERT_EQ(decoded.Values.size(), widths.size());
        for (size_t v = 0; v < widths.size(); ++v) {
            // Decoded value names must come from this event's catalogue entry, in the same order.
            EXPECT_EQ(decoded.Values[v].Name,
                      cvreport::CatalogueFormat().FindEvent(decoded.Unit, decoded.Number)->Values[v].Name);
            // Only values the decoder reports as "u64" are compared in full, since pointers carry
            // a different top byte.
            if (widths[v] == 'Q' && decoded.Values[v].Kind == "u64") {
                EXPECT_EQ(decoded.Values[v].Number, ExpectedNumber('Q', static_cast<uint32_t>(v + 1)));
            }
        }
    }
}

// The decoder names values; the spot checks here guard the names tests and tools look values up by.
TEST_F(CatalogueTest, DecodedValuesCarryTheirNames) {
    EnableTracing(0x3, TRACE_LEVEL_INFORMATION);
    const GUID mode{0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
    // StreamPublished's seven values: serial, slot, rate, channels, two more 32-bit values and the
    // mode GUID.
    CV_TRACE(CvTraceUnitStream, 22, CvU64(7), CvU32(3), CvU32(24000), CvU32(2), CvU32(4), CvU32(8),
             CvGuid(mode));
    CV_TRACE(CvTraceUnitDevice, 10, CvU32(1), CvStatus(STATUS_INVALID_DEVICE_STATE));

    std::vector<cvreport::TraceRecord> decoded = DecodedEvents();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].Name, "StreamPublished");
    EXPECT_EQ(decoded[0].Value("SerialNumber"), 7u);
    EXPECT_EQ(decoded[0].Value("Slot"), 3u);
    EXPECT_EQ(decoded[0].Value("SampleRate"), 24000u);
    EXPECT_EQ(decoded[0].Value("BlockAlign"), 8u);
    // FormatGuid prints Data4 as hex bytes, so 10 and 11 appear as 0a and 0b.
    EXPECT_EQ(cvreport::FormatGuid(decoded[0].Values.back().Guid), "{11111111-2222-3333-0405-060708090a0b}");
    EXPECT_EQ(decoded[1].Name, "RemoveCircuitFailed");
    EXPECT_EQ(decoded[1].Value("CircuitIndex"), 1u);
    // The decoder gives the status as its 32-bit number.
    EXPECT_EQ(decoded[1].Value("Status"), 0xC0000184u);
    // The text form gives the status by its name instead of that number.
    EXPECT_NE(cvreport::TraceRecordText(cvreport::DecodeTraceRecord(session_.Events()[1]), {})
                  .find("Status=STATUS_INVALID_DEVICE_STATE"),
              std::string::npos);
}
