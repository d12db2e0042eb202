// The report library decodes from the installed descriptions alone: every event the driver
// compiles comes back with its name and every value named, values are put in words, and filters
// select exactly the matching events.
#include "trace_fixture.h"

#include "builds/build_identity.h"

#include <ksmedia.h>

#include <functional>
#include <limits>

namespace {

using reporttest::InstalledFormats;
using reporttest::MakeCatalogueEvent;
using reporttest::MakeEvent;
using reporttest::SetNumber;

} // namespace

// The driver's compiled catalogue is the reference; the descriptions were generated at build time
// and the decoder reads only them. Every event of both builds goes through the trace file format.
TEST(TraceReportTest, EveryCatalogueEventOfBothBuildsRoundTripsWithEveryValueNamed) {
    const cvreport::FormatSet formats = InstalledFormats();
    // One description is expected for each build whose events are made below.
    ASSERT_EQ(formats.Builds().size(), 2u);
    cvsim::trace::TraceFile file;
    file.Frequency = 10000000;
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        for (const cvreport::EventFormat& info : cvreport::CatalogueFormat().Events) {
            // Sequences run from 1 in the order events are added, build 0's catalogue first and
            // then build 1's.
            file.Events.push_back(MakeCatalogueEvent(build, info, file.Events.size() + 1));
        }
    }
    std::string error;
    std::optional<cvsim::trace::TraceFile> back =
        cvsim::trace::DecodeTraceFile(cvsim::trace::EncodeTraceFile(file), &error);
    ASSERT_TRUE(back.has_value()) << error;
    ASSERT_EQ(back->Events.size(), 2 * cvreport::CatalogueFormat().Events.size());

    for (size_t i = 0; i < back->Events.size(); ++i) {
        // With the builds laid out one after the other, indexes below the catalogue size belong to
        // build 0. For a catalogue of N events, index N + 2 is build 1's entry 2.
        const int build = i < cvreport::CatalogueFormat().Events.size() ? 0 : 1;
        const cvreport::EventFormat& info =
            cvreport::CatalogueFormat().Events[i % cvreport::CatalogueFormat().Events.size()];
        SCOPED_TRACE(std::string(CvBuildIdentities[build].BuildName) + " " + info.Name);
        const cvreport::TraceRecord record = cvreport::DecodeTraceRecord(formats, back->Events[i]);
        ASSERT_TRUE(record.Ok()) << record.Problem;
        EXPECT_EQ(record.Build, CvBuildIdentities[build].BuildName);
        EXPECT_EQ(record.UnitName, cvreport::CatalogueFormat().FindUnit(info.Unit)->Name);
        EXPECT_EQ(record.Name, info.Name);
        EXPECT_EQ(record.Level, info.Level);
        ASSERT_EQ(record.Values.size(), info.Values.size());
        for (size_t v = 0; v < info.Values.size(); ++v) {
            EXPECT_EQ(record.Values[v].Name, info.Values[v].Name);
            // Compared against the bytes that went into the file, not the decoded ones, so a
            // change made in the round trip shows up.
            const cvsim::trace::TraceBytes& bytes = file.Events[i].Values[v].Bytes;
            // Sixteen-byte values must decode as GUIDs. Narrower ones decode as little-endian
            // numbers, so bytes 1, 2, 3, 4 give 0x04030201.
            if (bytes.size() == 16) {
                EXPECT_EQ(std::memcmp(&record.Values[v].Guid, bytes.data(), 16), 0);
            } else {
                uint64_t expected = 0;
                for (size_t b = 0; b < bytes.size(); ++b) {
                    expected |= static_cast<uint64_t>(bytes[b]) << (8 * b);
                }
                EXPECT_EQ(record.Values[v].Number, expected) << info.Values[v].Name;
            }
            // Every value must also have a wording, not just a number.
            EXPECT_FALSE(record.Values[v].Words.empty());
        }
    }
}

TEST(TraceReportTest, ValuesArePutInWords) {
    struct Status {
        uint32_t Value;
        const char* Name;
    };
    // The platform's published status values.
    for (const Status& s :
         {Status{0x00000000, "STATUS_SUCCESS"}, Status{0xC0000272, "STATUS_NO_MATCH"},
          Status{0x80000011, "STATUS_DEVICE_BUSY"}, Status{0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
          Status{0xC0000184, "STATUS_INVALID_DEVICE_STATE"}, Status{0xC000000D, "STATUS_INVALID_PARAMETER"},
          Status{0xC0001234, "0xC0001234"}}) {
        // A status with no name comes out in hexadecimal.
        EXPECT_EQ(cvreport::StatusName(s.Value), s.Name);
    }
    EXPECT_EQ(cvreport::SampleTypeName(1), "16-bit PCM");
    EXPECT_EQ(cvreport::SampleTypeName(2), "24-bit PCM");
    EXPECT_EQ(cvreport::SampleTypeName(3), "32-bit PCM");
    EXPECT_EQ(cvreport::SampleTypeName(4), "32-bit float");
    // Numbers without a name are written with their kind and number; slots past 4 are called plain
    // slots.
    EXPECT_EQ(cvreport::SampleTypeName(9), "sample type 9");
    EXPECT_EQ(cvreport::SlotName(0), "render");
    EXPECT_EQ(cvreport::SlotName(4), "capture 4");
    EXPECT_EQ(cvreport::SlotName(5), "slot 5");
    EXPECT_EQ(cvreport::IrqlName(0), "PASSIVE_LEVEL");
    EXPECT_EQ(cvreport::IrqlName(2), "DISPATCH_LEVEL");

    // A published stream and a failed circuit removal, as the text shows them.
    const cvreport::FormatSet formats = InstalledFormats();
    const cvreport::EventFormat* published = cvreport::CatalogueFormat().FindEvent(CvTraceUnitStream, 22);
    ASSERT_NE(published, nullptr);
    // Build 1 is the build the expected text names as CorvaneLineB.
    cvsim::trace::TraceEvent event = MakeCatalogueEvent(1, *published, 1);
    // Values 0 to 4 are serial 12, slot 3 (shown as capture 3), 16000 Hz, one channel (mono) and
    // sample type 1 (16-bit PCM). Value 6 is the mode GUID.
    const uint64_t values[] = {12, 3, 16000, 1, 1, 2};
    for (size_t i = 0; i < 6; ++i) {
        SetNumber(event, i, values[i]);
    }
    // The platform's mode GUID is copied in, so the decoder can name it COMMUNICATIONS.
    std::memcpy(event.Values[6].Bytes.data(), &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, 16);
    const std::string text =
        cvreport::TraceRecordText(cvreport::DecodeTraceRecord(formats, event), {10000000, 0});
    for (const char* part :
         {"CorvaneLineB stream information StreamPublished(22) thread 3 DISPATCH_LEVEL",
          "SerialNumber=12 Slot=capture 3 SampleRate=16000 Channels=1 SampleType=16-bit PCM",
          "ModeGuid=COMMUNICATIONS", "(16000 Hz mono 16-bit PCM)", "#1 ", " 1.000 ms  qpc 10000 "}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    // A device event 10 with two 4-byte values, set below to a circuit index and a failure status.
    // The status 0xC0000272 must read as STATUS_NO_MATCH, and the event must be shown as an error.
    cvsim::trace::TraceEvent removal = MakeEvent(0, CvTraceUnitDevice, 10, {4, 4}, 2);
    SetNumber(removal, 0, 1);
    SetNumber(removal, 1, 0xC0000272);
    const std::string removalText =
        cvreport::TraceRecordText(cvreport::DecodeTraceRecord(formats, removal), {10000000, 0});
    EXPECT_NE(removalText.find("error"), std::string::npos) << removalText;
    EXPECT_NE(removalText.find("CircuitIndex=render Status=STATUS_NO_MATCH"), std::string::npos)
        << removalText;

    // A crafted time stamp as far before the origin as the field goes: 2^63 counts at 10 MHz.
    cvreport::TraceRecord earliest = cvreport::DecodeTraceRecord(formats, removal);
    // -2^63 counts at 10^7 per second is -922337203685477.5808 ms. The expected text shows it cut
    // to three decimals, .580, not rounded to .581.
    earliest.TimeStamp = std::numeric_limits<int64_t>::min();
    const std::string earliestText = cvreport::TraceRecordText(earliest, {10000000, 0});
    EXPECT_NE(earliestText.find(" -922337203685477.580 ms"), std::string::npos) << earliestText;
}

TEST(TraceReportTest, FiltersSelectExactlyTheMatchingEvents) {
    const cvreport::FormatSet formats = InstalledFormats();
    std::vector<cvsim::trace::TraceEvent> events;
    // Each event takes sequence position + 1. A nonzero serial is written into value 0, which
    // keeps the catalogue's made-up bytes for events that carry no serial.
    auto add = [&](int build, uint32_t unit, uint16_t number, uint64_t serial) {
        const cvreport::EventFormat* info = cvreport::CatalogueFormat().FindEvent(unit, number);
        EXPECT_NE(info, nullptr);
        events.push_back(MakeCatalogueEvent(build, *info, events.size() + 1));
        if (serial != 0) {
            SetNumber(events.back(), 0, serial); // these events carry the serial first
        }
    };
    add(0, CvTraceUnitDriver, 10, 0);         // 0: A driver information
    add(0, CvTraceUnitStream, 22, 7);         // 1: A stream information, serial 7
    add(0, CvTraceUnitStream, 19, 8);         // 2: A stream error, serial 8
    add(1, CvTraceUnitRenderCircuit, 10, 0);  // 3: B render circuit error
    add(1, CvTraceUnitStream, 15, 7);         // 4: B stream information, serial 7
    add(1, CvTraceUnitCaptureCircuit, 16, 0); // 5: B capture circuit information
    std::vector<cvreport::TraceRecord> records;
    for (const cvsim::trace::TraceEvent& e : events) {
        records.push_back(cvreport::DecodeTraceRecord(formats, e));
        ASSERT_TRUE(records.back().Ok()) << records.back().Problem;
    }

    struct Case {
        const char* Name;
        cvreport::TraceFilter Filter;
        std::vector<size_t> Selected;
    };
    // Each case lists the indexes of the six records above that its filter must select, in order.
    std::vector<Case> cases = {
        {"none", {}, {0, 1, 2, 3, 4, 5}},
        {"unit stream", {.Units = {"stream"}}, {1, 2, 4}},
        {"unit spelled with a hyphen", {.Units = {"render-circuit"}}, {3}},
        {"two units", {.Units = {"driver", "capture-circuit"}}, {0, 5}},
        {"errors", {.MaxLevel = 2}, {2, 3}},
        {"information and errors", {.MaxLevel = 4}, {0, 1, 2, 3, 4, 5}},
        {"event by name", {.Events = {"StreamPublished"}}, {1}},
        {"event by number", {.Events = {"10"}}, {0, 3}},
        {"serial", {.Serials = {7}}, {1, 4}},
        {"two serials", {.Serials = {7, 8}}, {1, 2, 4}},
        {"build", {.Builds = {"CorvaneLineB"}}, {3, 4, 5}},
        {"build and serial", {.Serials = {7}, .Builds = {"CorvaneLineA"}}, {1}},
        {"unit and level", {.Units = {"stream"}, .MaxLevel = 2}, {2}},
        {"nothing matches", {.Units = {"device"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<size_t> selected;
        for (size_t i = 0; i < records.size(); ++i) {
            if (c.Filter.Matches(records[i])) {
                selected.push_back(i);
            }
        }
        EXPECT_EQ(selected, c.Selected);
    }
    // Levels are accepted by name or as digits; a word that is neither gives no value.
    EXPECT_EQ(cvreport::ParseLevel("error"), uint8_t{2});
    EXPECT_EQ(cvreport::ParseLevel("info"), uint8_t{4});
    EXPECT_EQ(cvreport::ParseLevel("5"), uint8_t{5});
    EXPECT_FALSE(cvreport::ParseLevel("loud").has_value());
}

// A description that disagrees with the events is reported per event, never decoded into the
// wrong fields.
TEST(TraceReportTest, EventsThatDoNotMatchTheirDescriptionAreReportedAsSuch) {
    const cvreport::FormatSet formats = InstalledFormats();
    struct Case {
        const char* Name;
        cvsim::trace::TraceEvent Event;
        const char* Problem;
    };
    // The provider GUID and message GUID are both unknown to every description, so no build can be
    // found.
    cvsim::trace::TraceEvent unknownProvider = MakeEvent(0, CvTraceUnitDriver, 10, {}, 1);
    unknownProvider.ProviderGuid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    unknownProvider.MessageGuid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
    // The provider is build B's, but the message GUID belongs to none of its units.
    cvsim::trace::TraceEvent unknownMessage = MakeEvent(1, CvTraceUnitDriver, 10, {}, 1);
    unknownMessage.MessageGuid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
    const Case cases[] = {
        {"unknown build", unknownProvider, "no trace format description for provider {12345678-"},
        {"message GUID of no unit", unknownMessage, "is not in the description of CorvaneLineB"},
        {"event number not described", MakeEvent(0, CvTraceUnitDevice, 99, {4}, 1),
         "event 99 of the device unit is not in the description of CorvaneLineA"},
        {"value count", MakeEvent(0, CvTraceUnitDevice, 10, {4}, 1), "1 values where the description"},
        {"value width", MakeEvent(0, CvTraceUnitDevice, 10, {4, 8}, 1),
         "value Status is 8 bytes wide where the description of CorvaneLineA has 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const cvreport::TraceRecord record = cvreport::DecodeTraceRecord(formats, c.Event);
        EXPECT_FALSE(record.Ok());
        EXPECT_NE(record.Problem.find(c.Problem), std::string::npos) << record.Problem;
        // When an event disagrees with its description, its values get generic names, value1,
        // value2 and so on, rather than names that may not fit them.
        for (size_t i = 0; i < record.Values.size(); ++i) {
            EXPECT_EQ(record.Values[i].Name, "value" + std::to_string(i + 1));
        }
    }
}

// What cv_traceformat installed is what this program's catalogue describes, a description reads
// back as it was written, and a malformed one is refused with its source named, never thrown.
TEST(TraceReportTest, DescriptionsReadBackAsWrittenAndMalformedOnesAreRefused) {
    const cvreport::FormatSet installed = InstalledFormats();
    // Each installed description must equal, as JSON, the compiled description with the same
    // control GUID.
    for (const cvreport::BuildFormat& build : installed.Builds()) {
        const cvreport::BuildFormat* compiled =
            cvreport::CatalogueFormats().FindControlGuid(build.ControlGuid);
        ASSERT_NE(compiled, nullptr) << build.Build;
        EXPECT_EQ(cvreport::BuildFormatJson(build), cvreport::BuildFormatJson(*compiled)) << build.Source;
    }

    // The compiled description of build 1, turned into JSON, serves as the good input every case
    // below spoils.
    const nlohmann::json good = cvreport::BuildFormatJson(cvreport::CatalogueFormat(1));
    std::string error;
    const std::optional<cvreport::BuildFormat> back = cvreport::ParseBuildFormat(good, "in memory", &error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(back->Build, "CorvaneLineB");
    EXPECT_EQ(back->Events.size(), cvreport::CatalogueFormat(1).Events.size());

    struct Case {
        const char* Name;
        std::function<void(nlohmann::json&)> Spoil;
        const char* Why;
    };
    const Case cases[] = {
        {"level given as text", [](nlohmann::json& d) { d["events"][0]["level"] = "loud"; },
         "type must be number"},
        {"unit given as text", [](nlohmann::json& d) { d["events"][0]["unit"] = "driver"; },
         "an event without unit, number or values"},
        {"value not an object", [](nlohmann::json& d) { d["events"][1]["values"][0] = 4; },
         "has a value that is not an object"},
        {"width against kind", [](nlohmann::json& d) { d["events"][1]["values"][0]["width"] = 8; },
         "has a value of unknown kind or width"},
        {"event listed twice", [](nlohmann::json& d) { d["events"].push_back(d["events"][0]); },
         "is listed twice"},
        {"other version", [](nlohmann::json& d) { d["version"] = 2; }, "unknown format or version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case spoils its own copy of the good JSON, and the error is cleared so only this
        // case's message is searched.
        nlohmann::json spoilt = good;
        c.Spoil(spoilt);
        error.clear();
        EXPECT_FALSE(cvreport::ParseBuildFormat(spoilt, "spoilt.tracefmt.json", &error).has_value());
        // Every refusal names the source it was given and says the input is not a description
        // before giving its specific reason.
        EXPECT_NE(error.find("spoilt.tracefmt.json: not a trace format description: "), std::string::npos)
            << error;
        EXPECT_NE(error.find(c.Why), std::string::npos) << error;
    }
}
