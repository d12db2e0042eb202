// BuildFormatList against the simulated audio class extension: a minimal test driver builds a
// circuit whose streaming pin's lists are filled by BuildFormatList, and the lists are read back
// as the audio stack sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "cvsim/acx.h"
#include "cvsim/system.h"
#include "dsp/stream_formats.h"
#include "dsp_test_support.h"

using dsptest::AllSupportedFormats;

namespace {

// ACX setup on the device init, then WDF device creation, then ACX device initialisation. Each
// step runs only if the one before it succeeded, and the first failing status is returned.
NTSTATUS FormatListDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
    ACX_DEVICEINIT_CONFIG initConfig;
    ACX_DEVICEINIT_CONFIG_INIT(&initConfig);
    NTSTATUS status = AcxDeviceInitInitialize(deviceInit, &initConfig);
    WDFDEVICE device = nullptr;
    if (NT_SUCCESS(status)) {
        status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    }
    if (NT_SUCCESS(status)) {
        ACX_DEVICE_CONFIG deviceConfig;
        ACX_DEVICE_CONFIG_INIT(&deviceConfig);
        status = AcxDeviceInitialize(device, &deviceConfig);
    }
    return status;
}

// Binds the libraries into this test program's import tables, as a module's loader stub would.
NTSTATUS FormatListModuleEntry(const CV_SYSTEM_BINDING* system, PDRIVER_OBJECT driverObject,
                               PUNICODE_STRING) {
    // All three binds write the same globals pointer, so the value left by the last bind is the
    // one installed.
    PCV_DRIVER_GLOBALS globals = nullptr;
    NTSTATUS status =
        system->BindLibrary(system, "ntoskrnl", 10, 0, (const void**)&CvKernelFunctions, &globals);
    if (NT_SUCCESS(status)) {
        status = system->BindLibrary(system, CV_WDF_LIBRARY_NAME, CV_WDF_MAJOR_VERSION, CV_WDF_MINOR_VERSION,
                                     (const void**)&WdfFunctions, &globals);
    }
    if (NT_SUCCESS(status)) {
        status = system->BindLibrary(system, CV_ACX_LIBRARY_NAME, CV_ACX_MAJOR_VERSION, CV_ACX_MINOR_VERSION,
                                     (const void**)&AcxFunctions, &globals);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Installed only after all three binds have succeeded, so a failed bind leaves CvDriverGlobals
    // as it was.
    CvDriverGlobals = globals;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FormatListDeviceAdd);
    WDFDRIVER driver = nullptr;
    // The driver is created with FormatListDeviceAdd as its device-add callback. ACX driver
    // initialisation comes last.
    status = WdfDriverCreate(driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACX_DRIVER_CONFIG acxConfig;
    ACX_DRIVER_CONFIG_INIT(&acxConfig);
    return AcxDriverInitialize(driver, &acxConfig);
}

// Names the operation whose Nth call fails with STATUS_INSUFFICIENT_RESOURCES. The cases count
// calls from 1, so Nth 1 makes the very first call fail.
struct InjectedFault {
    const char* Operation;
    uint64_t Nth;
};

// Both statuses start as STATUS_UNSUCCESSFUL, so a list that was never built reads as a failure.
struct BuiltLists {
    NTSTATUS RawStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS ModeStatus = STATUS_UNSUCCESSFUL;
    cvsim::acx::FormatListInfo Raw;
    cvsim::acx::FormatListInfo Mode;
};

class FormatListTest : public ::testing::Test {
protected:
    void SetUp() override { Reload(); }

    // A fresh module and device (the unload checks that nothing leaked).
    void Reload() {
        // The failure-case loop calls Reload repeatedly, so the previous module is unloaded before
        // its replacement is loaded.
        if (module_ != nullptr) {
            system_.Unload(module_);
            module_ = nullptr;
        }
        ASSERT_EQ(system_.Load(&FormatListModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
        device_ = system_.Device(module_);
    }

    // A render circuit with a streaming pin whose raw list and DEFAULT-mode list BuildFormatList
    // fills (the fault, if any, set just before the raw list), and a bridge pin; the circuit is
    // added to the device whatever BuildFormatList returned, so that the lists can be read back.
    BuiltLists Build(std::optional<InjectedFault> fault = std::nullopt) {
        BuiltLists built;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failure is recorded and the build goes on.
        PACXCIRCUIT_INIT init = AcxCircuitInitAllocate(device_);
        EXPECT_NE(init, nullptr);
        AcxCircuitInitSetCircuitType(init, AcxCircuitTypeRender);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Formats-Render");
        EXPECT_EQ(AcxCircuitInitAssignName(init, &name), STATUS_SUCCESS);
        ACXCIRCUIT circuit = nullptr;
        EXPECT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);

        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The pins and the mode list take the circuit as their WDF parent, so they are deleted
        // along with it.
        attributes.ParentObject = circuit;
        ACX_PIN_CONFIG streaming;
        ACX_PIN_CONFIG_INIT(&streaming);
        streaming.Type = AcxPinTypeSink;
        streaming.Communication = AcxPinCommunicationSink;
        streaming.Category = &KSCATEGORY_AUDIO;
        ACXPIN pins[2] = {};
        EXPECT_EQ(AcxPinCreate(circuit, &attributes, &streaming, &pins[0]), STATUS_SUCCESS);

        // The raw list already belongs to the pin and is fetched here rather than created.
        ACXDATAFORMATLIST raw = AcxPinGetRawDataFormatList(pins[0]);
        EXPECT_NE(raw, nullptr);
        // The fault is armed just before the raw list is built and cleared just after, so only the
        // raw list sees it and the mode list is built normally.
        if (fault) {
            cvsim::Faults::FailNth(fault->Operation, fault->Nth, STATUS_INSUFFICIENT_RESOURCES);
        }
        built.RawStatus = BuildFormatList(device_, circuit, raw);
        cvsim::Faults::Clear();

        ACX_DATAFORMAT_LIST_CONFIG listConfig;
        ACX_DATAFORMAT_LIST_CONFIG_INIT(&listConfig);
        ACXDATAFORMATLIST mode = nullptr;
        // The mode list is created on its own, filled, and only then assigned to the DEFAULT mode.
        EXPECT_EQ(AcxDataFormatListCreate(device_, &attributes, &listConfig, &mode), STATUS_SUCCESS);
        built.ModeStatus = BuildFormatList(device_, circuit, mode);
        EXPECT_EQ(AcxPinAssignModeDataFormatList(pins[0], &AUDIO_SIGNALPROCESSINGMODE_DEFAULT, mode),
                  STATUS_SUCCESS);

        ACX_PIN_CONFIG bridge;
        ACX_PIN_CONFIG_INIT(&bridge);
        bridge.Type = AcxPinTypeSource;
        bridge.Category = &KSNODETYPE_SPEAKER;
        EXPECT_EQ(AcxPinCreate(circuit, &attributes, &bridge, &pins[1]), STATUS_SUCCESS);
        // Only after the circuit is added to the device does the simulation report it for reading
        // back.
        EXPECT_EQ(AcxCircuitAddPins(circuit, pins, 2), STATUS_SUCCESS);
        EXPECT_EQ(AcxDeviceAddCircuit(device_, circuit), STATUS_SUCCESS);

        // The size and emptiness checks mean that a missing circuit or pin leaves empty lists
        // rather than indexing out of range. Mode is taken from the first mode entry, the only one
        // assigned.
        const auto circuits = cvsim::acx::Circuits(device_);
        EXPECT_EQ(circuits.size(), 1u);
        if (circuits.size() == 1 && !circuits[0].Pins.empty()) {
            const auto& pin = circuits[0].Pins[0];
            built.Raw = pin.RawFormats;
            if (!pin.ModeFormats.empty()) {
                built.Mode = pin.ModeFormats[0].List;
            }
        }
        return built;
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
    WDFDEVICE device_ = nullptr;
};

// The list holds the entries, in order, exactly as FillFormatDescriptor describes them.
void ExpectEntries(const cvsim::acx::FormatListInfo& list, size_t count) {
    // The count is checked with ASSERT before the loop indexes any entry. Entry numbers in the
    // messages start at 1, as in the fault cases.
    ASSERT_EQ(list.Formats.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const StreamFormat format = SupportedFormat(static_cast<ULONG>(i));
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE expected;
        FillFormatDescriptor(&format, &expected);
        ASSERT_EQ(list.Formats[i].Descriptor.size(), sizeof(expected)) << "entry " << i + 1;
        EXPECT_EQ(std::memcmp(list.Formats[i].Descriptor.data(), &expected, sizeof(expected)), 0)
            << "entry " << i + 1;
    }
}

// The first format is 48000 Hz mono with a sample size of 2, giving 48000 * 2 = 96000 bytes per
// second. The last is 16000 Hz stereo with a sample size of 8, so 4 bytes per channel sample and
// 16000 * 8 = 128000 bytes per second, in IEEE float.
TEST_F(FormatListTest, FillsTheTwentyFourFormatsInOrderWithTheFirstAsDefault) {
    const BuiltLists built = Build();
    EXPECT_EQ(built.RawStatus, STATUS_SUCCESS);
    EXPECT_EQ(built.ModeStatus, STATUS_SUCCESS);
    for (const auto* list : {&built.Raw, &built.Mode}) {
        ExpectEntries(*list, SupportedFormatCount);
        ASSERT_EQ(list->DefaultIndex, std::optional<size_t>{0});
        const auto& first = list->Formats.front();
        EXPECT_EQ(first.DataFormat().SampleSize, 2u);
        ASSERT_NE(first.WaveFormatEx(), nullptr);
        EXPECT_EQ(first.WaveFormatEx()->nSamplesPerSec, 48000u);
        EXPECT_EQ(first.WaveFormatEx()->nChannels, 1);
        EXPECT_EQ(first.WaveFormatEx()->nAvgBytesPerSec, 96000u);
        const auto& last = list->Formats.back();
        EXPECT_EQ(last.DataFormat().SampleSize, 8u);
        ASSERT_NE(last.WaveFormatExtensible(), nullptr);
        EXPECT_EQ(last.WaveFormatEx()->nSamplesPerSec, 16000u);
        EXPECT_EQ(last.WaveFormatEx()->nChannels, 2);
        EXPECT_EQ(last.WaveFormatEx()->nAvgBytesPerSec, 128000u);
        const GUID lastSub = last.WaveFormatExtensible()->SubFormat;
        EXPECT_TRUE(IsEqualGUID(lastSub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    }
}

TEST_F(FormatListTest, EveryListedFormatIsAcceptedByTheMatcher) {
    const BuiltLists built = Build();
    // Matching each entry's handle must give back AllSupportedFormats[i], which ties the list
    // order to the table in the support header.
    ASSERT_EQ(built.Raw.Formats.size(), SupportedFormatCount);
    for (size_t i = 0; i < built.Raw.Formats.size(); ++i) {
        StreamFormat matched;
        ASSERT_EQ(MatchStreamFormat(built.Raw.Formats[i].Handle, &matched), STATUS_SUCCESS)
            << "entry " << i + 1;
        EXPECT_EQ(std::memcmp(&matched, &AllSupportedFormats[i], sizeof(matched)), 0) << "entry " << i + 1;
    }
}

struct FailureCase {
    InjectedFault Fault;
    size_t Kept;          // entries left in the list
    bool DefaultAssigned; // whether entry 1 became the default before the failure
};

TEST_F(FormatListTest, StopsAtTheFirstFailingCallAndKeepsWhatWasAdded) {
    // If the fifth add fails, four entries remain. If the 24th create fails, 23 remain because the
    // last entry is never made. If the default assignment fails, one entry remains, so the build
    // assigns the default right after the first add and stops at that failure.
    const FailureCase cases[] = {
        {{"AcxDataFormatListAddDataFormat", 5}, 4, true},
        {{"AcxDataFormatListAddDataFormat", 1}, 0, false},
        {{"AcxDataFormatCreate", 24}, 23, true},
        {{"AcxDataFormatCreate", 1}, 0, false},
        // The first format added is already the list's default when the explicit assignment fails.
        {{"AcxDataFormatListAssignDefaultDataFormat", 1}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Fault.Operation << " call " << c.Fault.Nth << " fails");
        // Each case gets a fresh module and device, so neither lists nor faults from the previous
        // case carry over.
        Reload();
        const BuiltLists built = Build(c.Fault);
        EXPECT_EQ(built.RawStatus, STATUS_INSUFFICIENT_RESOURCES);
        ExpectEntries(built.Raw, c.Kept);
        // No default exists when the very first add failed.
        EXPECT_EQ(built.Raw.DefaultIndex.has_value(), c.DefaultAssigned);
        if (c.DefaultAssigned) {
            EXPECT_EQ(*built.Raw.DefaultIndex, 0u);
        }
        // The failure was one call only: the next list is complete.
        EXPECT_EQ(built.ModeStatus, STATUS_SUCCESS);
        ExpectEntries(built.Mode, SupportedFormatCount);
    }
}

} // namespace
