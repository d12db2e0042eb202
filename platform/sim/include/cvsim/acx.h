// The audio class extension as the audio stack sees it: what a driver built on a device (circuits,
// pins, format lists and their data formats), stream creation on a circuit with an offered format
// and signal-processing mode, calls into a stream's callbacks, packet-complete listeners and the
// test hooks.
//
// Handles handed out here stay the driver's objects. A stream created through CreateStream is held
// by the audio stack (one framework reference) until DeleteStream, so its handle stays usable even
// after the driver's device release deleted it; every other handle is only as good as the driver
// keeps the object. Calls on handles this part does not know answer "unknown" instead of touching
// freed memory.
//
// Thread-safe. Every call into the driver runs on the calling thread at PASSIVE_LEVEL, with no lock
// of this part held. The ACX knobs (an older ACX, ACX 1.0 unavailable) are load options
// (cvsim::LoadOptions::OlderAcx, ::Acx10Unavailable).
#pragma once

// Only the declarations are used, so CV_SYSTEM_SIDE is left to the includer: a test may include this
// next to driver headers.
#include <acx.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvsim::acx {

// Verifier rules of the audio class extension, as cvsim::VerifierReport::Rule names them.
namespace rules {
inline constexpr const char* CircuitInitFreedTwice = "circuit init freed twice";
inline constexpr const char* CircuitInitOwned = "circuit init freed while a circuit owns it";
inline constexpr const char* CircuitInitUsedAfterFree = "circuit init used after it was freed or consumed";
inline constexpr const char* CircuitInitUnknown = "unknown circuit init";
inline constexpr const char* CircuitInitLeak = "circuit init neither freed nor consumed at unload";
inline constexpr const char* StreamInitUnknown = "unknown stream init";
inline constexpr const char* WrongModule = "object of another module";
} // namespace rules

// ---- What the driver built ----

// A pin's stream limit when the class extension reads none from the driver.
inline constexpr ULONG NoStreamLimit = 0xFFFFFFFF;

// A data format as the driver created it: the copy of its descriptor (FormatSize bytes, a
// KSDATAFORMAT and whatever follows it).
struct DataFormatInfo {
    ACXDATAFORMAT Handle = nullptr;
    std::vector<uint8_t> Descriptor;

    const KSDATAFORMAT& DataFormat() const;
    // The same views the driver gets from AcxDataFormatGetWaveFormatEx / ...Extensible; null when
    // the descriptor carries no such wave format.
    const WAVEFORMATEX* WaveFormatEx() const;
    const WAVEFORMATEXTENSIBLE* WaveFormatExtensible() const;
};

struct FormatListInfo {
    ACXDATAFORMATLIST Handle = nullptr;
    std::vector<DataFormatInfo> Formats; // in the order they were added
    std::optional<size_t> DefaultIndex;  // index into Formats
};

struct ModeFormatListInfo {
    GUID Mode{};
    FormatListInfo List;
};

struct PinInfo {
    ACXPIN Handle = nullptr;
    ACX_PIN_TYPE Type = AcxPinTypeOther;
    ULONG Id = 0; // as the driver passed it (AcxPinIdDefault, the only id the extension accepts)
    ACX_PIN_COMMUNICATION Communication = AcxPinCommunicationNone;
    std::optional<GUID> Category;
    // As the driver passed it when the running ACX reads the member; NoStreamLimit and
    // MaxStreamsRead false when it does not (an older ACX, or a driver record that ends before it).
    ULONG MaxStreams = NoStreamLimit;
    bool MaxStreamsRead = false;
    bool HasSetDataFormat = false;
    FormatListInfo RawFormats;
    std::vector<ModeFormatListInfo> ModeFormats; // in the order they were assigned
};

struct CircuitInfo {
    ACXCIRCUIT Handle = nullptr;
    std::u16string Name;
    ACX_CIRCUIT_TYPE Type = AcxCircuitTypeOther;
    std::optional<GUID> ComponentId;
    bool HasCreateStream = false;
    ULONG PnpPowerCallbacks = 0; // how many of the four members are set
    std::vector<PinInfo> Pins;   // the pins added with AcxCircuitAddPins, in order
};

struct DeviceInfo {
    bool DeviceInitInitialized = false; // AcxDeviceInitInitialize ran on its device init
    ACX_DEVICEINIT_CONFIG DeviceInitConfig{};
    bool Initialized = false; // AcxDeviceInitialize succeeded
    ACX_DEVICE_CONFIG DeviceConfig{};
};

struct DriverInfo {
    bool Initialized = false; // AcxDriverInitialize succeeded
    ACX_DRIVER_CONFIG Config{};
};

DriverInfo DescribeDriver(WDFDRIVER driver);
DeviceInfo DescribeDevice(WDFDEVICE device);
// The circuits added to the device and not removed, in the order they were added.
std::vector<CircuitInfo> Circuits(WDFDEVICE device);
std::optional<CircuitInfo> FindCircuit(WDFDEVICE device, std::u16string_view name);

// ---- Offered formats ----

// A descriptor built around an offered wave format: a KSDATAFORMAT (FormatSize = 64 + the wave
// format's bytes, SampleSize = nBlockAlign, major type audio, the sub-format named by the wave
// format, specifier WAVEFORMATEX) followed by the bytes as given.
std::vector<uint8_t> DescriptorFor(std::span<const uint8_t> waveFormatBytes);
std::vector<uint8_t> DescriptorFor(const WAVEFORMATEX& waveFormat);         // its 18 bytes
std::vector<uint8_t> DescriptorFor(const WAVEFORMATEXTENSIBLE& waveFormat); // its 40 bytes

// ---- Streams ----

struct CreateStreamResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ACXSTREAM Stream = nullptr; // held by the audio stack when Status is a success
};

// Opens a stream as the audio stack does: a data-format object from the descriptor, a stream-init
// record, and the circuit's create-stream callback (device, circuit, pin, stream init, format,
// mode or null, no object bag) at PASSIVE_LEVEL. Pin null means the circuit's first added pin. A
// stream the driver made but then failed is deleted; the data-format object lives for the call
// only. STATUS_INVALID_HANDLE: the circuit is not one added to a device; STATUS_NOT_SUPPORTED: it
// has no create-stream callback.
CreateStreamResult CreateStream(ACXCIRCUIT circuit, ACXPIN pin, std::span<const uint8_t> descriptor,
                                const GUID* mode);

// Drops the audio stack's hold: the stream is deleted (cleanup now, unless its device release
// already deleted it) and destroyed when its last reference goes. STATUS_INVALID_HANDLE for a
// stream the audio stack does not hold.
NTSTATUS DeleteStream(ACXSTREAM stream);

struct StreamInfo {
    ACXCIRCUIT Circuit = nullptr;
    ACXPIN Pin = nullptr;
    std::optional<GUID> Mode;
    std::vector<uint8_t> Descriptor; // the format the stream was created with
    bool SupportsNotifications = false;
    WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInvalid;
    bool Deleted = false;       // WdfObjectDelete ran on it or an ancestor
    bool HeldByStack = false;   // DeleteStream not yet called
    uint64_t Notifications = 0; // packet completions accepted so far
};
std::optional<StreamInfo> DescribeStream(ACXSTREAM stream);

enum class StreamCallback {
    PrepareHardware,
    ReleaseHardware,
    Run,
    Pause,
    AssignDrmContentId,
    GetHwLatency,
    AllocateRtPackets,
    FreeRtPackets,
    SetRenderPacket,
    GetCurrentPacket,
    GetCapturePacket,
    GetPresentationPosition,
};
bool HasCallback(ACXSTREAM stream, StreamCallback callback);

// Each runs the stream's registered callback at PASSIVE_LEVEL and returns its status; nullopt when
// the driver registered no such callback or the audio stack does not hold the stream.
std::optional<NTSTATUS> PrepareHardware(ACXSTREAM stream);
std::optional<NTSTATUS> ReleaseHardware(ACXSTREAM stream);
std::optional<NTSTATUS> Run(ACXSTREAM stream);
std::optional<NTSTATUS> Pause(ACXSTREAM stream);
std::optional<NTSTATUS> AssignDrmContentId(ACXSTREAM stream, ULONG contentId, PACXDRMRIGHTS rights);
std::optional<NTSTATUS> GetHwLatency(ACXSTREAM stream, ULONG* fifoSize, ULONG* delay);
std::optional<NTSTATUS> AllocateRtPackets(ACXSTREAM stream, ULONG packetCount, ULONG packetSize,
                                          PACX_RTPACKET* packets);
// False when there is no such callback (it returns nothing else).
bool FreeRtPackets(ACXSTREAM stream, PACX_RTPACKET packets, ULONG packetCount);
std::optional<NTSTATUS> SetRenderPacket(ACXSTREAM stream, ULONG packet, ULONG flags, ULONG eosPacketLength);
std::optional<NTSTATUS> GetCurrentPacket(ACXSTREAM stream, ULONG* currentPacket);
std::optional<NTSTATUS> GetCapturePacket(ACXSTREAM stream, ULONG* lastCapturePacket,
                                         ULONGLONG* qpcPacketStart, BOOLEAN* moreData);
std::optional<NTSTATUS> GetPresentationPosition(ACXSTREAM stream, ULONGLONG* positionInBlocks,
                                                ULONGLONG* qpcPosition);

// ---- Packet completion ----

struct PacketCompletion {
    ACXSTREAM Stream = nullptr;
    ULONG64 Packet = 0;
    ULONG64 QpcCompletion = 0;
    KIRQL Irql = PASSIVE_LEVEL; // the IRQL the driver notified at
};

// Called on the notifying thread (DISPATCH_LEVEL inside the engine tick), with no lock of this part
// held; it may block, e.g. to hold a tick while another thread acts. An empty function removes the
// listener. Returns false for a stream this part does not know.
using PacketCompleteListener = std::function<void(const PacketCompletion&)>;
bool SetPacketCompleteListener(ACXSTREAM stream, PacketCompleteListener listener);

// ---- Pins ----

// Offers a data format to a pin's EvtAcxPinSetDataFormat (a data-format object made from the
// descriptor for the call) at PASSIVE_LEVEL. nullopt when the pin has no such callback or is not a
// pin of a circuit added to a device.
std::optional<NTSTATUS> OfferPinDataFormat(ACXPIN pin, std::span<const uint8_t> descriptor);

// ---- Test hooks ----

// Runs inside AcxRtStreamCreate for streams on the device's circuits, after the stream object exists
// and before the call returns, on the creating thread at PASSIVE_LEVEL. An empty function removes
// it. Returns false for a device this part does not know.
using StreamCreatedHook = std::function<void(ACXSTREAM)>;
bool SetStreamCreatedHook(WDFDEVICE device, StreamCreatedHook hook);

} // namespace cvsim::acx
