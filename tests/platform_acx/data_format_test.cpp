// Data formats keep their own descriptor and answer the two wave-format views from it; lists keep
// the order formats were added in and the default the driver chose.
#include "acx_test_driver.h"

#include <cstring>

namespace acxtest {
namespace {

using cvsim::acx::Circuits;

// Wraps the descriptor in a KS data-format config and creates the format on the device. A failure
// is only an EXPECT, so the caller may get null.
ACXDATAFORMAT CreateFormat(WDFDEVICE device, void* descriptor) {
    ACX_DATAFORMAT_CONFIG config;
    ACX_DATAFORMAT_CONFIG_INIT_KS(&config, descriptor);
    ACXDATAFORMAT format = nullptr;
    EXPECT_EQ(AcxDataFormatCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &config, &format), STATUS_SUCCESS);
    return format;
}

// Adds nothing to AcxTest: every test gets the loaded driver and its device.
class DataFormatTest : public AcxTest {};

// The same buffer is reused for two formats and then filled with 0xA5. Both views must still show
// the values each format was made from, which shows that each format copied the descriptor when it
// was created.
TEST_F(DataFormatTest, KeepsItsOwnCopyWhenTheCallerReusesItsBuffer) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE buffer = MakeDescriptor(24000, 1, 24, false);
    ACXDATAFORMAT first = CreateFormat(device_, &buffer);
    buffer = MakeDescriptor(16000, 2, 32, true);
    ACXDATAFORMAT second = CreateFormat(device_, &buffer);
    // Any view still pointing into the caller's buffer would now read fill bytes instead of the
    // expected rates.
    std::memset(&buffer, 0xA5, sizeof(buffer));

    auto* firstView = static_cast<PWAVEFORMATEXTENSIBLE>(AcxDataFormatGetWaveFormatExtensible(first));
    auto* secondView = static_cast<PWAVEFORMATEXTENSIBLE>(AcxDataFormatGetWaveFormatExtensible(second));
    ASSERT_NE(firstView, nullptr);
    ASSERT_NE(secondView, nullptr);
    EXPECT_EQ(Read(firstView->Format.nSamplesPerSec), 24000u);
    EXPECT_EQ(Read(firstView->Format.wBitsPerSample), 24);
    EXPECT_TRUE(IsEqualGUID(firstView->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(Read(secondView->Format.nSamplesPerSec), 16000u);
    EXPECT_EQ(Read(secondView->Format.nChannels), 2);
    EXPECT_TRUE(IsEqualGUID(secondView->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    // Both views are of the same wave format.
    EXPECT_EQ(static_cast<void*>(AcxDataFormatGetWaveFormatEx(second)), static_cast<void*>(secondView));
}

// Change edits a 48000 Hz stereo 16-bit PCM extensible descriptor. The two flags say which views
// must then exist.
struct ViewCase {
    const char* Name;
    void (*Change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE&);
    bool WaveFormatEx;
    bool Extensible;
};

// Only the unchanged extensible descriptor gives both views. A cbSize of 21, a non-extensible tag,
// or a FormatSize 4 bytes short (which cuts into the trailing SubFormat) keeps just WAVEFORMATEX.
// A foreign specifier, or nothing after the KSDATAFORMAT, gives neither view.
const ViewCase ViewCases[] = {
    {"extensible with cbSize 22", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE&) {}, true, true},
    {"extensible with cbSize 21",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.WaveFormatExt.Format.cbSize = 21; }, true, false},
    {"PCM tag with cbSize 22",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM; }, true,
     false},
    {"float tag",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT; },
     true, false},
    {"specifier other than WAVEFORMATEX",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.DataFormat.Specifier = GUID{}; }, false, false},
    {"no wave format after the KSDATAFORMAT",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.DataFormat.FormatSize = sizeof(KSDATAFORMAT); }, false,
     false},
    {"extensible cut short of its sub-format",
     [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE& d) { d.DataFormat.FormatSize = sizeof(d) - 4; }, true, false},
};

// Where a WAVEFORMATEX view exists it has to carry the unchanged values: 48000 Hz and block align
// 4.
TEST_F(DataFormatTest, WaveFormatViewsFollowTagCbSizeAndSpecifier) {
    for (const ViewCase& c : ViewCases) {
        SCOPED_TRACE(c.Name);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 2, 16, false);
        c.Change(descriptor);
        ACXDATAFORMAT format = CreateFormat(device_, &descriptor);
        auto* waveFormat = static_cast<PWAVEFORMATEX>(AcxDataFormatGetWaveFormatEx(format));
        auto* extensible = static_cast<PWAVEFORMATEXTENSIBLE>(AcxDataFormatGetWaveFormatExtensible(format));
        EXPECT_EQ(waveFormat != nullptr, c.WaveFormatEx);
        EXPECT_EQ(extensible != nullptr, c.Extensible);
        if (waveFormat != nullptr) {
            EXPECT_EQ(Read(waveFormat->nSamplesPerSec), 48000u);
            // 2 channels × 16 bits / 8 = 4 bytes per frame.
            EXPECT_EQ(Read(waveFormat->nBlockAlign), 4);
        }
    }
}

// A FormatSize one byte below the KSDATAFORMAT header is refused with STATUS_INVALID_PARAMETER and
// an InvalidParameter report, and the out handle is set to null.
TEST_F(DataFormatTest, RefusesADescriptorShorterThanItsHeader) {
    cvsim::VerifierRecorder recorder;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 2, 16, false);
    descriptor.DataFormat.FormatSize = sizeof(KSDATAFORMAT) - 1;
    ACX_DATAFORMAT_CONFIG config;
    ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &descriptor);
    // Starts with a non-null value, so the null checked below has to be written by the refused
    // call.
    ACXDATAFORMAT format = reinterpret_cast<ACXDATAFORMAT>(1);
    EXPECT_EQ(AcxDataFormatCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &config, &format),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(format, nullptr);
    EXPECT_TRUE(recorder.Saw(cvsim::rules::InvalidParameter));
}

// Reading either view at DISPATCH_LEVEL gives no report. Creating a format at DISPATCH_LEVEL is
// refused and raises IrqlTooHigh.
TEST_F(DataFormatTest, ViewsWorkAtDispatchButCreationNeedsPassive) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 1, 16, false);
    ACXDATAFORMAT format = CreateFormat(device_, &descriptor);
    cvsim::VerifierRecorder recorder;
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_NE(AcxDataFormatGetWaveFormatEx(format), nullptr);
        EXPECT_NE(AcxDataFormatGetWaveFormatExtensible(format), nullptr);
    });
    EXPECT_TRUE(recorder.Reports().empty());
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        ACX_DATAFORMAT_CONFIG config;
        ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &descriptor);
        ACXDATAFORMAT refused = nullptr;
        EXPECT_EQ(AcxDataFormatCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &config, &refused),
                  STATUS_INVALID_PARAMETER);
    });
    EXPECT_TRUE(recorder.Saw(cvsim::rules::IrqlTooHigh));
}

// Adding a format, assigning a default, reading the raw list and assigning a mode list all pass at
// DISPATCH_LEVEL without a report. COMMUNICATIONS is used because the standard circuit has only a
// DEFAULT list.
TEST_F(DataFormatTest, ListsAreFilledAndAssignedAtDispatchAsThePagesAllow) {
    ACXCIRCUIT circuit = AddStandardCircuit();
    ASSERT_NE(circuit, nullptr);
    ACX_DATAFORMAT_LIST_CONFIG config;
    ACX_DATAFORMAT_LIST_CONFIG_INIT(&config);
    ACXDATAFORMATLIST list = nullptr;
    ASSERT_EQ(AcxDataFormatListCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &config, &list), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 1, 16, false);
    ACXDATAFORMAT first = CreateFormat(device_, &descriptor);
    ACXDATAFORMAT second = CreateFormat(device_, &descriptor);
    ACXPIN pin = Circuits(device_)[0].Pins[0].Handle;
    cvsim::VerifierRecorder recorder;
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(AcxDataFormatListAddDataFormat(list, first), STATUS_SUCCESS);
        // second is not yet in the list; it is added as well as becoming the default, as the next
        // test shows.
        EXPECT_EQ(AcxDataFormatListAssignDefaultDataFormat(list, second), STATUS_SUCCESS);
        EXPECT_NE(AcxPinGetRawDataFormatList(pin), nullptr);
        EXPECT_EQ(AcxPinAssignModeDataFormatList(pin, &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, list),
                  STATUS_SUCCESS);
    });
    EXPECT_TRUE(recorder.Reports().empty());
}

// The bounding enumerator AcxDataFormatMaximum is not a format type, so the config is refused and
// an InvalidParameter report is raised.
TEST_F(DataFormatTest, AConfigOfAnotherFormatTypeIsRefused) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 1, 16, false);
    ACX_DATAFORMAT_CONFIG config;
    ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &descriptor);
    config.Type = AcxDataFormatMaximum;
    cvsim::VerifierRecorder recorder;
    ACXDATAFORMAT format = nullptr;
    EXPECT_EQ(AcxDataFormatCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &config, &format),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(format, nullptr);
    EXPECT_TRUE(recorder.Saw(cvsim::rules::InvalidParameter));
}

// The raw list and the DEFAULT-mode list of the standard circuit must each hold the three formats
// in the order they were added, with index 0 as default.
TEST_F(DataFormatTest, EveryListOfAPinKeepsItsOrderAndDefault) {
    ACXCIRCUIT circuit = AddStandardCircuit();
    ASSERT_NE(circuit, nullptr);
    std::vector<cvsim::acx::CircuitInfo> circuits = Circuits(device_);
    ASSERT_EQ(circuits.size(), 1u);
    const cvsim::acx::PinInfo& pin = circuits[0].Pins.at(0);
    ASSERT_EQ(pin.ModeFormats.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(pin.ModeFormats[0].Mode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT));
    for (const cvsim::acx::FormatListInfo* list : {&pin.RawFormats, &pin.ModeFormats[0].List}) {
        ASSERT_EQ(list->Formats.size(), 3u);
        EXPECT_EQ(list->DefaultIndex, std::optional<size_t>(0));
        // Rate and channel count of each standard format in list order: 48000 mono, 48000 stereo,
        // 16000 stereo.
        const ULONG expected[3][2] = {{48000, 1}, {48000, 2}, {16000, 2}};
        for (size_t index = 0; index < 3; ++index) {
            const cvsim::acx::DataFormatInfo& format = list->Formats[index];
            // Each format keeps the whole KSDATAFORMAT_WAVEFORMATEXTENSIBLE it was made from.
            ASSERT_EQ(format.Descriptor.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
            ASSERT_NE(format.WaveFormatExtensible(), nullptr);
            EXPECT_EQ(Read(format.WaveFormatEx()->nSamplesPerSec), expected[index][0]);
            EXPECT_EQ(Read(format.WaveFormatEx()->nChannels), expected[index][1]);
        }
    }
    // Each list has format objects of its own.
    EXPECT_NE(pin.RawFormats.Formats[0].Handle, pin.ModeFormats[0].List.Formats[0].Handle);
    // Its SampleSize is 8 for 2 channels, as DescriptorForTest has SampleSize 4 for a block align
    // of 4.
    EXPECT_EQ(pin.RawFormats.Formats[2].DataFormat().SampleSize, 8u);
}

// Traces the default index: the first add gives 0, a second add keeps 0, adding first again is
// refused, assigning second gives 1, and assigning the unlisted outsider appends it and gives 2.
TEST_F(DataFormatTest, TheFirstFormatIsTheDefaultUntilAnotherIsAssignedAndAFormatIsListedOnce) {
    ACXCIRCUIT circuit = AddStandardCircuit();
    ASSERT_NE(circuit, nullptr);
    ACX_DATAFORMAT_LIST_CONFIG config;
    ACX_DATAFORMAT_LIST_CONFIG_INIT(&config);
    ACXDATAFORMATLIST list = nullptr;
    ASSERT_EQ(AcxDataFormatListCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &config, &list), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 1, 16, false);
    ACXDATAFORMAT first = CreateFormat(device_, &descriptor);
    ACXDATAFORMAT second = CreateFormat(device_, &descriptor);
    ACXDATAFORMAT outsider = CreateFormat(device_, &descriptor);
    // Reads the circuit info again on each call and finds the list by handle among every pin's
    // mode lists. It returns an empty optional when no mode list has that handle.
    auto defaultOf = [&](ACXDATAFORMATLIST target) {
        const std::vector<cvsim::acx::CircuitInfo> circuits = Circuits(device_);
        for (const auto& pinInfo : circuits[0].Pins) {
            for (const auto& mode : pinInfo.ModeFormats) {
                if (mode.List.Handle == target) {
                    return mode.List.DefaultIndex;
                }
            }
        }
        return std::optional<size_t>();
    };
    ACXPIN pin = Circuits(device_)[0].Pins[0].Handle;
    // Assigned while still empty, so every later change to the list shows up in the pin's circuit
    // info.
    ASSERT_EQ(AcxPinAssignModeDataFormatList(pin, &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, list),
              STATUS_SUCCESS);
    EXPECT_EQ(AcxDataFormatListAddDataFormat(list, first), STATUS_SUCCESS);
    EXPECT_EQ(defaultOf(list), std::optional<size_t>(0)); // a list without a default takes its first
    EXPECT_EQ(AcxDataFormatListAddDataFormat(list, second), STATUS_SUCCESS);
    EXPECT_EQ(defaultOf(list), std::optional<size_t>(0));
    // A format already in the list is refused rather than listed twice.
    EXPECT_EQ(AcxDataFormatListAddDataFormat(list, first), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AcxDataFormatListAssignDefaultDataFormat(list, second), STATUS_SUCCESS);
    EXPECT_EQ(defaultOf(list), std::optional<size_t>(1));
    // Assigning a format that is not listed yet adds it as well.
    EXPECT_EQ(AcxDataFormatListAssignDefaultDataFormat(list, outsider), STATUS_SUCCESS);
    EXPECT_EQ(defaultOf(list), std::optional<size_t>(2));

    // A second list for a mode the pin already has would leave the audio stack two to choose from.
    EXPECT_EQ(AcxPinAssignModeDataFormatList(pin, &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, list),
              STATUS_INVALID_PARAMETER);
    // The list ends as first, second, outsider under COMMUNICATIONS, after the existing DEFAULT
    // list.
    const cvsim::acx::PinInfo info = Circuits(device_)[0].Pins[0];
    ASSERT_EQ(info.ModeFormats.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(info.ModeFormats[1].Mode, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS));
    ASSERT_EQ(info.ModeFormats[1].List.Formats.size(), 3u);
    EXPECT_EQ(info.ModeFormats[1].List.Formats[0].Handle, first);
    EXPECT_EQ(info.ModeFormats[1].List.Formats[2].Handle, outsider);
}

// DescriptorFor wraps a bare WAVEFORMATEX with a KSDATAFORMAT header whose SubFormat follows the
// tag. For an extensible record it gives the same bytes as MakeDescriptor.
TEST(DescriptorForTest, WrapsAnOfferedWaveFormatInAKsDataFormat) {
    // 192000 bytes per second = 48000 Hz × block align 4.
    WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    std::vector<uint8_t> descriptor = cvsim::acx::DescriptorFor(pcm);
    cvsim::acx::DataFormatInfo info{nullptr, descriptor};
    // The header plus a WAVEFORMATEX with cbSize 0 makes up the whole descriptor.
    EXPECT_EQ(info.DataFormat().FormatSize, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    EXPECT_EQ(info.DataFormat().SampleSize, 4u);
    EXPECT_TRUE(IsEqualGUID(info.DataFormat().SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    ASSERT_NE(info.WaveFormatEx(), nullptr);
    EXPECT_EQ(Read(info.WaveFormatEx()->nAvgBytesPerSec), 192000u);
    // A PCM tag gives no extensible view.
    EXPECT_EQ(info.WaveFormatExtensible(), nullptr);

    // 64000 bytes per second = 16000 Hz × 4 bytes for one 32-bit float channel.
    WAVEFORMATEX ieee{WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0};
    cvsim::acx::DataFormatInfo floatInfo{nullptr, cvsim::acx::DescriptorFor(ieee)};
    EXPECT_TRUE(IsEqualGUID(floatInfo.DataFormat().SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensible = MakeDescriptor(24000, 1, 32, true);
    cvsim::acx::DataFormatInfo extensibleInfo{nullptr, cvsim::acx::DescriptorFor(extensible.WaveFormatExt)};
    // A byte-for-byte match shows DescriptorFor builds the same header that MakeDescriptor puts in
    // front of the extensible record.
    EXPECT_EQ(std::memcmp(extensibleInfo.Descriptor.data(), &extensible, sizeof(extensible)), 0);
}

} // namespace
} // namespace acxtest
