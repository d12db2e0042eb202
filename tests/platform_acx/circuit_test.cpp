// Circuit inits belong to the driver until a circuit is made from them; circuits belong to nobody
// until added to the device, and leave it (deleted, with everything under them) when removed. What
// the audio stack sees of a circuit is what the driver configured.
#include "acx_test_driver.h"

namespace acxtest {
namespace {

using cvsim::acx::Circuits;

// Adds to the loaded driver and device one helper that hands out named circuit inits, so each test
// starts from an init the driver still owns.
class CircuitTest : public AcxTest {
protected:
    // The result belongs to the caller, who must free it or consume it with AcxCircuitCreate;
    // otherwise unload reports CircuitInitLeak with this name in the details. Failures are only
    // EXPECTs, so a test goes on even with a null or unnamed init.
    PACXCIRCUIT_INIT NamedInit(const char16_t* text) {
        PACXCIRCUIT_INIT init = AcxCircuitInitAllocate(device_);
        EXPECT_NE(init, nullptr);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, text);
        EXPECT_EQ(AcxCircuitInitAssignName(init, &name), STATUS_SUCCESS);
        return init;
    }
};

// Misuse receives the device, an init already consumed by a successful AcxCircuitCreate and an
// init already freed, and must touch one of them. Rule is the verifier rule the recorder has to
// see afterwards.
struct OwnershipCase {
    const char* Name;
    void (*Misuse)(WDFDEVICE device, PACXCIRCUIT_INIT consumed, PACXCIRCUIT_INIT freed);
    const char* Rule;
};

// The names give the cases as the trace shows them; each case uses just one of the two prepared
// inits, and the test makes both afresh for every case.
const OwnershipCase OwnershipCases[] = {
    {"free an init a circuit owns",
     [](WDFDEVICE, PACXCIRCUIT_INIT consumed, PACXCIRCUIT_INIT) { AcxCircuitInitFree(consumed); },
     cvsim::acx::rules::CircuitInitOwned},
    {"free an init twice",
     [](WDFDEVICE, PACXCIRCUIT_INIT, PACXCIRCUIT_INIT freed) { AcxCircuitInitFree(freed); },
     cvsim::acx::rules::CircuitInitFreedTwice},
    {"name a freed init",
     [](WDFDEVICE, PACXCIRCUIT_INIT, PACXCIRCUIT_INIT freed) {
         // The stale handle is passed on purpose: the call has to answer STATUS_INVALID_PARAMETER
         // as well as raise CircuitInitUsedAfterFree.
         UNICODE_STRING name;
         RtlInitUnicodeString(&name, u"Late");
         EXPECT_EQ(AcxCircuitInitAssignName(freed, &name), STATUS_INVALID_PARAMETER);
     },
     cvsim::acx::rules::CircuitInitUsedAfterFree},
    {"make a second circuit from a consumed init",
     [](WDFDEVICE device, PACXCIRCUIT_INIT consumed, PACXCIRCUIT_INIT) {
         ACXCIRCUIT circuit = nullptr;
         // The address of the lambda's own copy is passed, so the stale handle reaches
         // AcxCircuitCreate although the test's own variable was already set to null.
         EXPECT_EQ(AcxCircuitCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &consumed, &circuit),
                   STATUS_INVALID_PARAMETER);
     },
     cvsim::acx::rules::CircuitInitUsedAfterFree},
};

// For each case: consume one init into a circuit, free a second, then perform the misuse under a
// fresh recorder and expect the case's rule.
TEST_F(CircuitTest, InitOwnershipMisuseIsAVerifierViolation) {
    for (const OwnershipCase& c : OwnershipCases) {
        SCOPED_TRACE(c.Name);
        PACXCIRCUIT_INIT init = NamedInit(u"Owned");
        // Kept because a successful AcxCircuitCreate sets init to null, as checked just below.
        PACXCIRCUIT_INIT consumed = init;
        ACXCIRCUIT circuit = nullptr;
        ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);
        EXPECT_EQ(init, nullptr); // the circuit owns it now
        PACXCIRCUIT_INIT freed = NamedInit(u"Freed");
        AcxCircuitInitFree(freed);

        // The recorder starts after the setup calls, so the rule it has to see comes from the
        // misuse.
        cvsim::VerifierRecorder recorder;
        c.Misuse(device_, consumed, freed);
        EXPECT_TRUE(recorder.Saw(c.Rule));
        // The circuit was never added to the device, so the test deletes it itself; left alone it
        // would be reported as an ObjectLeak at unload, as ACircuitNeverAddedIsLeftToTheDriver
        // shows.
        WdfObjectDelete(circuit);
    }
}

TEST_F(CircuitTest, AFailedCreationLeavesTheInitWithTheDriver) {
    PACXCIRCUIT_INIT init = NamedInit(u"Refused");
    // The first AcxCircuitCreate call from here on fails with the given status instead of running.
    cvsim::Faults::FailNth("AcxCircuitCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    ACXCIRCUIT circuit = nullptr;
    EXPECT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit),
              STATUS_INSUFFICIENT_RESOURCES);
    // On failure the handle is not taken: init keeps its value and no circuit is returned.
    EXPECT_NE(init, nullptr);
    EXPECT_EQ(circuit, nullptr);
    // Freeing it is the driver's job and no violation (the verifier would abort here otherwise).
    AcxCircuitInitFree(init);
}

// The init is dropped on purpose. Unloading must then give exactly one report, CircuitInitLeak,
// whose details name the init.
TEST_F(CircuitTest, AnInitNeitherFreedNorConsumedIsReportedAtUnload) {
    NamedInit(u"Forgotten");
    cvsim::VerifierRecorder recorder;
    system_.Unload(module_);
    // Cleared since this module has already been unloaded.
    module_ = nullptr;
    ASSERT_EQ(recorder.Reports().size(), 1u);
    EXPECT_EQ(recorder.Reports()[0].Rule, cvsim::acx::rules::CircuitInitLeak);
    EXPECT_NE(recorder.Reports()[0].Details.find("Forgotten"), std::string::npos);
}

// A circuit that was created but never added does not show up in Circuits(device_). Unloading
// therefore ends in an ObjectLeak report.
TEST_F(CircuitTest, ACircuitNeverAddedIsLeftToTheDriver) {
    PACXCIRCUIT_INIT init = NamedInit(u"Loose");
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);
    EXPECT_TRUE(Circuits(device_).empty());
    // Not a child of the device, so deleting the device does not sweep it up.
    cvsim::VerifierRecorder recorder;
    system_.Unload(module_);
    module_ = nullptr;
    EXPECT_TRUE(recorder.Saw(cvsim::rules::ObjectLeak));
}

// A second add is refused with STATUS_INVALID_DEVICE_STATE. Removal deletes the circuit together
// with its open stream, and only "cleanup" runs. The stream object stays until DeleteStream lets
// go of the stack's hold, which then logs "destroy".
TEST_F(CircuitTest, AddAndRemoveFollowTheCircuitsMembership) {
    ACXCIRCUIT circuit = AddStandardCircuit();
    ASSERT_NE(circuit, nullptr);
    // AddStandardCircuit has already added the circuit, so this second add fails and the count
    // stays at one.
    EXPECT_EQ(AcxDeviceAddCircuit(device_, circuit), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Circuits(device_).size(), 1u);

    ACXSTREAM stream = OpenStream(circuit).Stream;
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(AcxDeviceRemoveCircuit(device_, circuit), STATUS_SUCCESS);
    EXPECT_TRUE(Circuits(device_).empty());
    // The removal deleted the stream with its circuit; the audio stack's hold keeps the object
    // until it lets go.
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"cleanup"});
    EXPECT_TRUE(cvsim::acx::DescribeStream(stream)->Deleted);
    // The removed circuit's handle is no longer valid, so creating a stream on it answers
    // STATUS_INVALID_HANDLE.
    EXPECT_EQ(
        cvsim::acx::CreateStream(circuit, nullptr,
                                 cvsim::acx::DescriptorFor(MakeDescriptor(48000, 1, 16, false).WaveFormatExt),
                                 &AUDIO_SIGNALPROCESSINGMODE_DEFAULT)
            .Status,
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"cleanup", "destroy"}));
}

// Only added circuits can be removed. The circuit stays the test's to delete.
TEST_F(CircuitTest, RemovingACircuitThatIsNotAddedIsRefused) {
    PACXCIRCUIT_INIT init = NamedInit(u"Never added");
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);
    EXPECT_EQ(AcxDeviceRemoveCircuit(device_, circuit), STATUS_INVALID_PARAMETER);
    WdfObjectDelete(circuit);
}

// Builds a capture circuit with one format and two modes, then checks that FindCircuit reports the
// type, component id, create-stream callback, PnP callbacks and pins that were configured.
TEST_F(CircuitTest, TheAudioStackSeesWhatTheDriverConfigured) {
    CircuitPlan plan;
    plan.Name = u"Test-Capture";
    plan.Type = AcxCircuitTypeCapture;
    plan.MaxStreams = 4;
    plan.Formats = {MakeDescriptor(48000, 1, 16, false)};
    plan.Modes = {AUDIO_SIGNALPROCESSINGMODE_DEFAULT, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS};
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(BuildCircuit(device_, plan, &circuit), STATUS_SUCCESS);

    std::optional<cvsim::acx::CircuitInfo> info = cvsim::acx::FindCircuit(device_, u"Test-Capture");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Handle, circuit);
    EXPECT_EQ(info->Type, AcxCircuitTypeCapture);
    ASSERT_TRUE(info->ComponentId.has_value());
    EXPECT_TRUE(IsEqualGUID(*info->ComponentId, plan.ComponentId));
    EXPECT_TRUE(info->HasCreateStream);
    // Four callbacks, one for each circuit event the driver logs: prepare, power up, power down
    // and release.
    EXPECT_EQ(info->PnpPowerCallbacks, 4u);
    ASSERT_EQ(info->Pins.size(), 2u);

    // Pins are listed in the order BuildCircuit creates them, streaming pin first and bridge pin
    // second.
    const cvsim::acx::PinInfo& streaming = info->Pins[0];
    EXPECT_EQ(streaming.Type, AcxPinTypeSink);
    EXPECT_EQ(streaming.Communication, AcxPinCommunicationSink);
    EXPECT_EQ(streaming.Id, AcxPinIdDefault);
    EXPECT_TRUE(IsEqualGUID(streaming.Category.value(), KSCATEGORY_AUDIO));
    EXPECT_TRUE(streaming.MaxStreamsRead);
    EXPECT_EQ(streaming.MaxStreams, 4u);
    EXPECT_TRUE(streaming.HasSetDataFormat);
    // One mode list per mode in the plan, in plan order: DEFAULT at 0 and COMMUNICATIONS at 1.
    ASSERT_EQ(streaming.ModeFormats.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(streaming.ModeFormats[1].Mode, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS));

    const cvsim::acx::PinInfo& bridge = info->Pins[1];
    EXPECT_EQ(bridge.Type, AcxPinTypeSource);
    EXPECT_EQ(bridge.Communication, AcxPinCommunicationNone);
    EXPECT_TRUE(IsEqualGUID(bridge.Category.value(), KSNODETYPE_SPEAKER));
    EXPECT_EQ(bridge.MaxStreams, 0u); // the test driver leaves the init's zero
    EXPECT_FALSE(bridge.HasSetDataFormat);
    EXPECT_TRUE(bridge.RawFormats.Formats.empty());
    // Only the circuit built here exists; the plan's default render name does not appear.
    EXPECT_FALSE(cvsim::acx::FindCircuit(device_, u"Test-Render").has_value());

    // The device init config is seen as left unset: no flags, and invalid synchronization scope
    // and execution level.
    cvsim::acx::DeviceInfo device = cvsim::acx::DescribeDevice(device_);
    EXPECT_TRUE(device.DeviceInitInitialized);
    EXPECT_EQ(device.DeviceInitConfig.Flags, 0u);
    EXPECT_EQ(device.DeviceInitConfig.SynchronizationScope, WdfSynchronizationScopeInvalid);
    EXPECT_EQ(device.DeviceInitConfig.ExecutionLevel, WdfExecutionLevelInvalid);
    EXPECT_TRUE(device.Initialized);
    EXPECT_TRUE(cvsim::acx::DescribeDriver(system_.Driver(module_)).Initialized);
}

// Change turns a pin config that is accepted into the one value that must be refused.
struct PinConfigCase {
    const char* Name;
    void (*Change)(ACX_PIN_CONFIG& config);
};

// The extension numbers pins itself (AcxPinIdDefault is the only id it accepts), and the last
// member of each enumeration only bounds it.
const PinConfigCase RefusedPinConfigs[] = {
    {"an id of the driver's own", [](ACX_PIN_CONFIG& c) { c.Id = 0; }},
    {"the bounding pin type", [](ACX_PIN_CONFIG& c) { c.Type = AcxPinTypeMaximum; }},
    {"the bounding communication", [](ACX_PIN_CONFIG& c) { c.Communication = AcxPinCommunicationMaximum; }},
    {"the bounding qualifier", [](ACX_PIN_CONFIG& c) { c.Qualifier = AcxPinQualifierMaximum; }},
};

// For each case the unchanged config first has to succeed, which shows that the later refusal
// comes from the one changed member alone.
TEST_F(CircuitTest, APinConfigOutsideThePlatformsValuesIsRefused) {
    PACXCIRCUIT_INIT init = NamedInit(u"Pins");
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);
    for (const PinConfigCase& c : RefusedPinConfigs) {
        SCOPED_TRACE(c.Name);
        ACX_PIN_CONFIG config;
        ACX_PIN_CONFIG_INIT(&config);
        config.Type = AcxPinTypeSink;
        ACXPIN pin = nullptr;
        ASSERT_EQ(AcxPinCreate(circuit, WDF_NO_OBJECT_ATTRIBUTES, &config, &pin), STATUS_SUCCESS);
        c.Change(config);
        EXPECT_EQ(AcxPinCreate(circuit, WDF_NO_OBJECT_ATTRIBUTES, &config, &pin), STATUS_INVALID_PARAMETER);
        // pin still held the handle from the accepted call, so this checks that the refusal writes
        // null into it.
        EXPECT_EQ(pin, nullptr);
    }
    // Deleting the circuit also removes the pins made on it in the loop.
    WdfObjectDelete(circuit);
}

// The component-id and circuit-type setters and AcxCircuitInitFree run at DISPATCH_LEVEL without
// any report. Naming at DISPATCH_LEVEL is refused and raises IrqlTooHigh.
TEST_F(CircuitTest, InitSettersAndFreeWorkAtDispatchAsThePagesAllow) {
    PACXCIRCUIT_INIT init = NamedInit(u"Dispatch");
    const GUID component = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    cvsim::VerifierRecorder recorder;
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        AcxCircuitInitSetComponentId(init, &component);
        AcxCircuitInitSetCircuitType(init, AcxCircuitTypeCapture);
        AcxCircuitInitFree(init);
    });
    EXPECT_TRUE(recorder.Reports().empty());
    // Naming still needs PASSIVE_LEVEL.
    PACXCIRCUIT_INIT second = NamedInit(u"Passive");
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Late");
        EXPECT_EQ(AcxCircuitInitAssignName(second, &name), STATUS_INVALID_PARAMETER);
    });
    EXPECT_TRUE(recorder.Saw(cvsim::rules::IrqlTooHigh));
    // Still owned by the driver after the refused naming, so it has to be freed here.
    AcxCircuitInitFree(second);
}

// PrepareHardware runs the device prepare first, then a prepare and a power up for each circuit.
// ReleaseHardware runs a power down and a release for each circuit, with the device release last.
TEST_F(CircuitTest, CircuitPnpCallbacksRunAroundTheDevicesOwn) {
    CircuitPlan first;
    first.Name = u"First";
    CircuitPlan second;
    second.Name = u"Second";
    ACXCIRCUIT a = nullptr;
    ACXCIRCUIT b = nullptr;
    ASSERT_EQ(BuildCircuit(device_, first, &a), STATUS_SUCCESS);
    ASSERT_EQ(BuildCircuit(device_, second, &b), STATUS_SUCCESS);
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    ASSERT_EQ(system_.ReleaseHardware(module_), STATUS_SUCCESS);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{
                                  "device prepare", "circuit prepare", "circuit power up", "circuit prepare",
                                  "circuit power up", "circuit power down", "circuit release",
                                  "circuit power down", "circuit release", "device release"}));
}

// The streaming pin's set-format callback logs "set format" with the offered rate and answers
// STATUS_NOT_SUPPORTED. The bridge pin returns nullopt because it has no callback to run.
TEST_F(CircuitTest, AFormatOfferedToAPinReachesItsCallback) {
    ASSERT_NE(AddStandardCircuit(), nullptr);
    cvsim::acx::CircuitInfo info = Circuits(device_).at(0);
    // Tag, 2 channels, 44100 Hz, 176400 bytes per second (44100 × 4), block align 4 (2 channels ×
    // 2 bytes), 16 bits and cbSize 0.
    WAVEFORMATEX offer{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    EXPECT_EQ(cvsim::acx::OfferPinDataFormat(info.Pins[0].Handle, cvsim::acx::DescriptorFor(offer)),
              std::optional<NTSTATUS>(STATUS_NOT_SUPPORTED));
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"set format 44100"});
    // The bridge pin has no such callback.
    EXPECT_EQ(cvsim::acx::OfferPinDataFormat(info.Pins[1].Handle, cvsim::acx::DescriptorFor(offer)),
              std::nullopt);
}

} // namespace
} // namespace acxtest
