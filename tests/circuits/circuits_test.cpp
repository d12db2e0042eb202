// The two circuits as the audio stack sees them: names, types, component ids, pins and their
// limits, and every format list with its 24 formats and default.
#include "cable_kit.h"
#include "circuits/cv_circuits.h"
#include "dsp/stream_formats.h"

#include "audiostack/audio_client.h"

#include <cvsim/acx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using cablekit::Cable;

struct CircuitExpectation {
    const char* Name;
    bool Render;
};

class CircuitShapeTest : public ::testing::TestWithParam<CircuitExpectation> {};

TEST_P(CircuitShapeTest, NameTypeIdPinsAndLimits) {
    const bool render = GetParam().Render;
    // Names and component ids are taken from the first build identity, but the circuit name is
    // also compared with a literal below, so the identity table and the literal must agree.
    const CV_BUILD_IDENTITY& identity = CvBuildIdentities[0];
    Cable cable;
    // The ASSERT ends the test when Start fails, so Device() is never queried on a cable that did
    // not start.
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const std::u16string name = render ? identity.RenderCircuitName : identity.CaptureCircuitName;
    // FindCircuit matches on the name alone; an empty result stops the test at the next ASSERT,
    // before circuit is dereferenced.
    const auto circuit = cvsim::acx::FindCircuit(cable.Device(), name);
    ASSERT_TRUE(circuit);
    EXPECT_EQ(circuit->Name, render ? u"CorvaneLineA-Render" : u"CorvaneLineA-Capture");
    EXPECT_EQ(circuit->Type, render ? AcxCircuitTypeRender : AcxCircuitTypeCapture);
    ASSERT_TRUE(circuit->ComponentId);
    EXPECT_TRUE(IsEqualGUID(*circuit->ComponentId,
                            render ? identity.RenderComponentId : identity.CaptureComponentId));
    EXPECT_TRUE(circuit->HasCreateStream);
    // Exactly four PnP power callbacks are expected on each circuit.
    EXPECT_EQ(circuit->PnpPowerCallbacks, 4u);
    // Pins are read by index: 0 is the streaming pin and 1 the bridge pin. This ASSERT keeps both
    // indexes in range.
    ASSERT_EQ(circuit->Pins.size(), 2u);

    const cvsim::acx::PinInfo& streaming = circuit->Pins[0];
    // The directions mirror each other: render has a sink streaming pin and a source bridge pin,
    // and capture has the reverse.
    EXPECT_EQ(streaming.Type, render ? AcxPinTypeSink : AcxPinTypeSource);
    EXPECT_EQ(streaming.Id, AcxPinIdDefault);
    EXPECT_EQ(streaming.Communication, AcxPinCommunicationSink);
    ASSERT_TRUE(streaming.Category);
    EXPECT_TRUE(IsEqualGUID(*streaming.Category, KSCATEGORY_AUDIO));
    // MaxStreamsRead is true here; in the OlderAcx test it is false and no limit is passed.
    EXPECT_TRUE(streaming.MaxStreamsRead);
    // One render stream and four capture streams. These are the same counts that slot reservation
    // enforces in the OlderAcx test.
    EXPECT_EQ(streaming.MaxStreams, render ? 1u : 4u);
    EXPECT_TRUE(streaming.HasSetDataFormat);
    // Modes are collected in list order, so the comparison below checks their order as well as
    // their presence.
    std::vector<GUID> modes;
    for (const cvsim::acx::ModeFormatListInfo& list : streaming.ModeFormats) {
        modes.push_back(list.Mode);
    }
    // With the raw list added, render has 2 format lists and capture has 3, which is the 5 counted
    // in FormatLists.
    const std::vector<GUID> expectedModes =
        render ? std::vector<GUID>{AUDIO_SIGNALPROCESSINGMODE_DEFAULT}
               : std::vector<GUID>{AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
                                   AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS};
    // Sizes are checked first so that expectedModes[i] stays in range in the loop.
    ASSERT_EQ(modes.size(), expectedModes.size());
    for (size_t i = 0; i < modes.size(); ++i) {
        EXPECT_TRUE(IsEqualGUID(modes[i], expectedModes[i])) << "mode list " << i;
    }

    const cvsim::acx::PinInfo& bridge = circuit->Pins[1];
    EXPECT_EQ(bridge.Type, render ? AcxPinTypeSource : AcxPinTypeSink);
    EXPECT_EQ(bridge.Id, AcxPinIdDefault);
    EXPECT_EQ(bridge.Communication, AcxPinCommunicationNone);
    ASSERT_TRUE(bridge.Category);
    EXPECT_TRUE(IsEqualGUID(*bridge.Category, render ? KSNODETYPE_SPEAKER : KSNODETYPE_LINE_CONNECTOR));
    EXPECT_EQ(bridge.MaxStreams, 0xFFFFFFFFu); // all ones: no limit of its own
    EXPECT_FALSE(bridge.HasSetDataFormat);
    // The bridge pin carries no formats in either list. This goes with OfferPinDataFormat
    // returning nullopt for it in the StreamingPin test.
    EXPECT_TRUE(bridge.RawFormats.Formats.empty());
    EXPECT_TRUE(bridge.ModeFormats.empty());
}

// Each parameter's Name becomes the test suffix, giving the instances
// Both/CircuitShapeTest.NameTypeIdPinsAndLimits/Render and /Capture.
INSTANTIATE_TEST_SUITE_P(Both, CircuitShapeTest,
                         ::testing::Values(CircuitExpectation{"Render", true},
                                           CircuitExpectation{"Capture", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every list of both streaming pins holds the 24 formats in list order, byte for byte, with the
// first (48000 Hz mono 16-bit PCM) as default, and each list has format objects of its own.
TEST(FormatLists, EveryListHoldsTheTwentyFourFormatsWithMonoPcm16Default) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    // Holds every format handle from all five lists. A repeated handle makes insert return false,
    // which shows that two lists share an object.
    std::set<ACXDATAFORMAT> seen;
    size_t lists = 0;
    for (const cvsim::acx::CircuitInfo& circuit : cvsim::acx::Circuits(cable.Device())) {
        // at(0) throws instead of reading past the end if a circuit had no pins.
        const cvsim::acx::PinInfo& pin = circuit.Pins.at(0);
        // The raw list comes first, then each mode list. All of them go through the same checks
        // and are added to the lists count.
        std::vector<const cvsim::acx::FormatListInfo*> all = {&pin.RawFormats};
        for (const cvsim::acx::ModeFormatListInfo& mode : pin.ModeFormats) {
            all.push_back(&mode.List);
        }
        for (const cvsim::acx::FormatListInfo* list : all) {
            ++lists;
            ASSERT_EQ(list->Formats.size(), SupportedFormatCount);
            ASSERT_EQ(list->DefaultIndex, 0u);
            for (ULONG i = 0; i < SupportedFormatCount; ++i) {
                // The expected bytes are rebuilt from SupportedFormat(i) through
                // FillFormatDescriptor. Entry i of every list must therefore match index i of the
                // supported formats, at exactly sizeof(descriptor) bytes.
                const StreamFormat format = SupportedFormat(i);
                KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor;
                FillFormatDescriptor(&format, &descriptor);
                const std::vector<uint8_t>& actual = list->Formats[i].Descriptor;
                ASSERT_EQ(actual.size(), sizeof(descriptor));
                EXPECT_EQ(std::memcmp(actual.data(), &descriptor, sizeof(descriptor)), 0) << "entry " << i;
                EXPECT_TRUE(seen.insert(list->Formats[i].Handle).second)
                    << "format object shared between lists";
            }
            // Entry 0 is the default, because DefaultIndex was asserted to be 0.
            const WAVEFORMATEX* first = list->Formats[0].WaveFormatEx();
            EXPECT_EQ(first->nSamplesPerSec, 48000u);
            EXPECT_EQ(first->nChannels, 1);
            EXPECT_EQ(first->wBitsPerSample, 16);
        }
    }
    // 2 render lists plus 3 capture lists give 5.
    EXPECT_EQ(lists, 5u); // render raw and DEFAULT; capture raw, DEFAULT and COMMUNICATIONS
}

// A snapshot of everything the audio stack can see of the device's circuits.
std::vector<uint8_t> SnapshotCircuits(WDFDEVICE device) {
    // The bytes are compared only as a whole. Two snapshots are equal only when every handle,
    // default index, mode GUID and descriptor byte is unchanged.
    std::vector<uint8_t> bytes;
    // Appends the raw in-memory bytes of the object, so handles and GUIDs are compared by value.
    auto add = [&](const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    auto addList = [&](const cvsim::acx::FormatListInfo& list) {
        add(&list.Handle, sizeof(list.Handle));
        // A list without a default is written as SIZE_MAX, which keeps it distinct from a list
        // whose default is entry 0.
        const size_t defaultIndex = list.DefaultIndex.value_or(SIZE_MAX);
        add(&defaultIndex, sizeof(defaultIndex));
        for (const cvsim::acx::DataFormatInfo& format : list.Formats) {
            add(&format.Handle, sizeof(format.Handle));
            add(format.Descriptor.data(), format.Descriptor.size());
        }
    };
    for (const cvsim::acx::CircuitInfo& circuit : cvsim::acx::Circuits(device)) {
        add(&circuit.Handle, sizeof(circuit.Handle));
        for (const cvsim::acx::PinInfo& pin : circuit.Pins) {
            add(&pin.Handle, sizeof(pin.Handle));
            addList(pin.RawFormats);
            for (const cvsim::acx::ModeFormatListInfo& mode : pin.ModeFormats) {
                add(&mode.Mode, sizeof(mode.Mode));
                addList(mode.List);
            }
        }
    }
    return bytes;
}

TEST(StreamingPin, RefusesADataFormatChangeAndChangesNothing) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const std::vector<uint8_t> before = SnapshotCircuits(cable.Device());
    for (const cvsim::acx::CircuitInfo& circuit : cvsim::acx::Circuits(cable.Device())) {
        for (cvhost::OfferStyle style :
             {cvhost::OfferStyle::Extensible, cvhost::OfferStyle::PlainWaveFormatEx}) {
            // The 48000 Hz stereo s16 offer is made in both styles, extensible and plain
            // WAVEFORMATEX. Each must get STATUS_NOT_SUPPORTED from the streaming pin.
            const cvhost::FormatOffer offer = cvhost::MakeOffer({48000, 2, cvhost::SampleKind::Pcm16}, style);
            EXPECT_EQ(cvsim::acx::OfferPinDataFormat(circuit.Pins[0].Handle, offer.Bytes),
                      STATUS_NOT_SUPPORTED);
        }
        EXPECT_EQ(cvsim::acx::OfferPinDataFormat(circuit.Pins[1].Handle, cvhost::MakeOffer({}).Bytes),
                  std::nullopt)
            << "the bridge pin takes no format";
    }
    // Equal bytes show that the refused offers replaced no list, format object or default.
    EXPECT_EQ(SnapshotCircuits(cable.Device()), before);
}

// An ACX that does not know the pin's stream limit gets none; slot reservation alone then keeps
// the streams to one render and four capture.
TEST(OlderAcx, NoLimitIsPassedAndSlotsStillLimitTheStreams) {
    cvsim::LoadOptions options;
    options.OlderAcx = true;
    Cable cable(options);
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    for (const cvsim::acx::CircuitInfo& circuit : cvsim::acx::Circuits(cable.Device())) {
        EXPECT_FALSE(circuit.Pins[0].MaxStreamsRead);
        // With OlderAcx set, the pin records NoStreamLimit instead of 1 or 4.
        EXPECT_EQ(circuit.Pins[0].MaxStreams, cvsim::acx::NoStreamLimit);
    }
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);
    std::vector<std::unique_ptr<cvhost::AudioClient>> clients;
    // A client that Open hands back is kept even when the status is a failure. Clearing clients
    // therefore frees everything that was opened.
    auto open = [&](const cvhost::Endpoint& endpoint) {
        std::unique_ptr<cvhost::AudioClient> client;
        const NTSTATUS status = cvhost::AudioClient::Open(endpoint, {}, &client);
        if (client) {
            clients.push_back(std::move(client));
        }
        return status;
    };
    EXPECT_EQ(open(*render), STATUS_SUCCESS);
    // The second render open finds the single slot taken.
    EXPECT_EQ(open(*render), STATUS_DEVICE_BUSY);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(open(*capture), STATUS_SUCCESS) << "capture " << i;
    }
    // The fifth capture open finds all four slots taken.
    EXPECT_EQ(open(*capture), STATUS_DEVICE_BUSY);
    // Destroying the clients releases their slots, so the next capture open succeeds again.
    clients.clear();
    EXPECT_EQ(open(*capture), STATUS_SUCCESS) << "a closed stream frees its slot";
}

// A circuit whose bridge pin cannot be made is deleted whole: its streaming pin and every format
// list go with it, and no handle comes back.
TEST(CircuitCreation, BridgePinFailureLeavesNothing) {
    for (const bool render : {true, false}) {
        SCOPED_TRACE(render ? "render" : "capture");
        Cable cable;
        // Only AddDevice runs; the circuit is then created directly below, so the fault hits that
        // creation alone.
        ASSERT_EQ(cable.Driver->AddDevice(), STATUS_SUCCESS);
        // Drains the trace records from AddDevice, so exactly the records of the failed creation
        // are counted below.
        cable.TakeEvents();
        const uint64_t objects = cable.Ledger().LiveObjects;
        // The second AcxPinCreate call fails. The streaming pin is created first, so the bridge
        // pin is the one that fails.
        cvsim::Faults::FailNth("AcxPinCreate", 2, STATUS_INSUFFICIENT_RESOURCES);
        // A non-null starting value lets the test see that the create function writes nullptr on
        // failure.
        ACXCIRCUIT circuit = reinterpret_cast<ACXCIRCUIT>(1);
        const NTSTATUS status = cvsim::RunAtIrql(PASSIVE_LEVEL, [&] {
            return render ? CreateRenderCircuit(cable.Device(), &circuit)
                          : CreateCaptureCircuit(cable.Device(), &circuit);
        });
        // The fault is cleared before any ASSERT can return, so it cannot stay armed for the next
        // loop turn or the next test.
        cvsim::Faults::Clear();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(circuit, nullptr);
        // A live-object count back at the baseline shows that the circuit, its streaming pin and
        // its format lists were all deleted.
        EXPECT_EQ(cable.Ledger().LiveObjects, objects);
        const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
        // Exactly one trace record is expected: number 10 from the circuit's unit, carrying the
        // failing status.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Unit, render ? CvTraceUnitRenderCircuit : CvTraceUnitCaptureCircuit);
        EXPECT_EQ(events[0].Number, 10);
        EXPECT_EQ(events[0].Value("Status"), static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
        // After Unload, an empty verifier report shows the failed creation left nothing for
        // teardown to trip over.
        cable.Driver->Unload();
        EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
    }
}

} // namespace
