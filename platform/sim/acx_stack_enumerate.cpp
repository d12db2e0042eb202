// The audio stack's view of what a driver built: driver and device settings, the added circuits
// with their pins, format lists and data formats, and descriptors built around offered formats.
// Everything is copied out under the lock, so the caller holds no pointer into live records.
#include "acx_state.h"

#include <cstring>

namespace cvsim::acx {

namespace {

// Copies a format list entry by entry, keeping entry order so DefaultIndex still points at the
// same format in Formats. Every entry's Format must be set, since its bytes are read through it.
// Runs under StateMutex, which Circuits takes.
FormatListInfo DescribeList(const FormatListState& list) {
    FormatListInfo info;
    info.Handle = list.Handle;
    for (const FormatListState::Entry& entry : list.Entries) {
        info.Formats.push_back(DataFormatInfo{entry.Handle, entry.Format->Bytes});
    }
    info.DefaultIndex = list.DefaultIndex;
    return info;
}

// Every pin reaching here must have a RawList, because it is dereferenced. A mode whose list was
// deleted is dropped, so ModeFormats can be shorter than ModeLists. HasSetDataFormat tells whether
// OfferPinDataFormat can reach the driver for this pin.
PinInfo DescribePin(const PinState& pin) {
    PinInfo info;
    info.Handle = pin.Handle;
    info.Type = pin.Type;
    info.Id = pin.Id;
    info.Communication = pin.Communication;
    info.Category = pin.Category;
    info.MaxStreams = pin.MaxStreams;
    info.MaxStreamsRead = pin.MaxStreamsRead;
    info.HasSetDataFormat = pin.SetDataFormat != nullptr;
    info.RawFormats = DescribeList(*pin.RawList);
    for (const PinState::ModeList& mode : pin.ModeLists) {
        if (!mode.List->Deleted) {
            info.ModeFormats.push_back({mode.Mode, DescribeList(*mode.List)});
        }
    }
    return info;
}

CircuitInfo DescribeCircuit(const CircuitState& circuit) {
    CircuitInfo info;
    info.Handle = circuit.Handle;
    info.Name = circuit.Settings.Name;
    info.Type = circuit.Settings.Type;
    info.ComponentId = circuit.Settings.ComponentId;
    info.HasCreateStream = circuit.Settings.CreateStream != nullptr;
    const ACX_CIRCUIT_PNPPOWER_CALLBACKS& pnp = circuit.Settings.PnpPower;
    // This is a count from 0 to 4 of the callbacks the driver set, not which ones they are: a
    // circuit with only power-up and power-down gives 2.
    info.PnpPowerCallbacks = (pnp.EvtAcxCircuitPowerUp != nullptr ? 1u : 0u) +
                             (pnp.EvtAcxCircuitPowerDown != nullptr ? 1u : 0u) +
                             (pnp.EvtAcxCircuitPrepareHardware != nullptr ? 1u : 0u) +
                             (pnp.EvtAcxCircuitReleaseHardware != nullptr ? 1u : 0u);
    // Deleted pins are left out, and the rest keep the order in which they were added.
    for (const auto& pin : circuit.Pins) {
        if (!pin->Deleted) {
            info.Pins.push_back(DescribePin(*pin));
        }
    }
    return info;
}

// The sub-format GUID a wave-format tag stands for: the tag in the first field of the base GUID
// that PCM and IEEE float share.
GUID SubFormatForTag(uint16_t tag) {
    // Only Data1 changes, so a tag of WAVE_FORMAT_PCM gives the PCM sub-format itself, and any
    // other tag gives the GUID that shares the rest of its fields.
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    subFormat.Data1 = tag;
    return subFormat;
}

} // namespace

const KSDATAFORMAT& DataFormatInfo::DataFormat() const {
    static const KSDATAFORMAT empty{};
    // A descriptor too short for the header yields a zeroed header instead of a read past its end.
    // Otherwise the reference points into Descriptor and holds only while that vector is
    // unchanged.
    if (Descriptor.size() < sizeof(KSDATAFORMAT)) {
        return empty;
    }
    return *reinterpret_cast<const KSDATAFORMAT*>(Descriptor.data());
}

const WAVEFORMATEX* DataFormatInfo::WaveFormatEx() const {
    return WaveFormatExView(Descriptor);
}

const WAVEFORMATEXTENSIBLE* DataFormatInfo::WaveFormatExtensible() const {
    return WaveFormatExtensibleView(Descriptor);
}

DriverInfo DescribeDriver(WDFDRIVER driver) {
    auto* payload = PayloadAs<DriverPayload>(driver, ObjectKind::Driver, "cvsim::acx::DescribeDriver");
    DriverInfo info;
    std::lock_guard lock(StateMutex());
    // Initialized stays false and Config stays default unless the driver's object carries ACX
    // state.
    if (payload != nullptr && payload->AcxState != nullptr) {
        info.Initialized = true;
        info.Config = static_cast<const DriverAcxPayload&>(*payload->AcxState).Config;
    }
    return info;
}

DeviceInfo DescribeDevice(WDFDEVICE device) {
    std::shared_ptr<DeviceState> state = DeviceStateOf(device, "cvsim::acx::DescribeDevice");
    DeviceInfo info;
    // An unknown device gives a default DeviceInfo with every flag false.
    if (state == nullptr) {
        return info;
    }
    std::lock_guard lock(StateMutex());
    info.DeviceInitInitialized = state->DeviceInitInitialized;
    info.DeviceInitConfig = state->DeviceInitConfig;
    info.Initialized = state->Initialized;
    info.DeviceConfig = state->DeviceConfig;
    return info;
}

std::vector<CircuitInfo> Circuits(WDFDEVICE device) {
    std::shared_ptr<DeviceState> state = DeviceStateOf(device, "cvsim::acx::Circuits");
    std::vector<CircuitInfo> circuits;
    if (state == nullptr) {
        return circuits;
    }
    std::lock_guard lock(StateMutex());
    // Only circuits added to the device are listed, in the order added, each copied in full.
    for (const auto& circuit : state->Circuits) {
        circuits.push_back(DescribeCircuit(*circuit));
    }
    return circuits;
}

std::optional<CircuitInfo> FindCircuit(WDFDEVICE device, std::u16string_view name) {
    // Builds a full copy of every circuit and returns the first whose name matches exactly, so
    // with duplicate names the earliest added wins.
    for (CircuitInfo& circuit : Circuits(device)) {
        if (circuit.Name == name) {
            return std::move(circuit);
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> DescriptorFor(std::span<const uint8_t> waveFormatBytes) {
    KSDATAFORMAT header{};
    // FormatSize counts both the header and the wave bytes: an 18-byte WAVEFORMATEX after the
    // 64-byte header gives 82.
    header.FormatSize = static_cast<ULONG>(sizeof(KSDATAFORMAT) + waveFormatBytes.size());
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Bytes shorter than a WAVEFORMATEX are still appended, but SampleSize stays 0 and SubFormat
    // stays a zeroed GUID. An extensible tag with too few bytes for WAVEFORMATEXTENSIBLE keeps the
    // tag-derived sub-format.
    if (waveFormatBytes.size() >= sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX waveFormat;
        // The bytes are copied out because the span carries no alignment that would allow a direct
        // cast.
        std::memcpy(&waveFormat, waveFormatBytes.data(), sizeof(waveFormat));
        header.SampleSize = waveFormat.nBlockAlign;
        header.SubFormat = SubFormatForTag(waveFormat.wFormatTag);
        if (waveFormat.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
            waveFormatBytes.size() >= sizeof(WAVEFORMATEXTENSIBLE)) {
            WAVEFORMATEXTENSIBLE extensible;
            std::memcpy(&extensible, waveFormatBytes.data(), sizeof(extensible));
            header.SubFormat = extensible.SubFormat;
        }
    }
    std::vector<uint8_t> descriptor(sizeof(KSDATAFORMAT) + waveFormatBytes.size());
    std::memcpy(descriptor.data(), &header, sizeof(header));
    if (!waveFormatBytes.empty()) {
        std::memcpy(descriptor.data() + sizeof(header), waveFormatBytes.data(), waveFormatBytes.size());
    }
    return descriptor;
}

std::vector<uint8_t> DescriptorFor(const WAVEFORMATEX& waveFormat) {
    return DescriptorFor(std::span(reinterpret_cast<const uint8_t*>(&waveFormat), sizeof(waveFormat)));
}

std::vector<uint8_t> DescriptorFor(const WAVEFORMATEXTENSIBLE& waveFormat) {
    return DescriptorFor(std::span(reinterpret_cast<const uint8_t*>(&waveFormat), sizeof(waveFormat)));
}

} // namespace cvsim::acx
