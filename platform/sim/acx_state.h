// The audio class extension's private records: what each ACX object remembers, the init records
// the driver fills before a circuit or stream exists, and the registries through which the
// audio-stack side finds them again.
//
// Locking: StateMutex() guards every mutable member below and the registries. It is never held
// while calling the driver or a listener. Under it the only calls out are ReferenceObject (which
// runs no hook) and verifier reports; the core runs payload hooks, which take it, with none of its
// own locks held, so the order is always this mutex before the core's.
// Records are shared (shared_ptr) between the object payload and whoever links to them, so a
// reader under the mutex never depends on an object's memory still being there.
#pragma once

#include "sim_core.h"

#include "cvsim/acx.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cvsim::acx {

std::mutex& StateMutex();

// ---- Data formats and lists ----

// A data format's own copy of the descriptor it was created from. Never changes after creation.
struct Descriptor {
    std::vector<uint8_t> Bytes;
};

// The wave-format views of a descriptor (null when it carries no such wave format).
const WAVEFORMATEX* WaveFormatExView(const std::vector<uint8_t>& bytes);
const WAVEFORMATEXTENSIBLE* WaveFormatExtensibleView(const std::vector<uint8_t>& bytes);

struct DataFormatPayload : ObjectPayload {
    std::shared_ptr<const Descriptor> Format;
};

struct FormatListState {
    struct Entry {
        ACXDATAFORMAT Handle = nullptr;
        std::shared_ptr<const Descriptor> Format;
    };
    ACXDATAFORMATLIST Handle = nullptr;
    std::vector<Entry> Entries;
    std::optional<size_t> DefaultIndex;
    bool Deleted = false;
};

struct DataFormatListPayload : ObjectPayload {
    std::shared_ptr<FormatListState> State;
    void OnDelete(WDFOBJECT handle) override;
};

// ---- Devices and circuits ----

struct CircuitState;

// The ACX side of a device: created by AcxDeviceInitInitialize (or on first use), moved with the
// device init into the device.
struct DeviceState {
    WDFDEVICE Device = nullptr; // known once the device exists
    bool DeviceInitInitialized = false;
    ACX_DEVICEINIT_CONFIG DeviceInitConfig{};
    bool Initialized = false;
    ACX_DEVICE_CONFIG DeviceConfig{};
    std::vector<std::shared_ptr<CircuitState>> Circuits; // added, in order
    std::shared_ptr<const StreamCreatedHook> StreamCreated;
};

struct DeviceAcxPayload : ObjectPayload {
    std::shared_ptr<DeviceState> State;
};

struct DriverAcxPayload : ObjectPayload {
    ACX_DRIVER_CONFIG Config{};
};

struct PinState {
    ACXPIN Handle = nullptr;
    ACXCIRCUIT Circuit = nullptr;
    ACX_PIN_TYPE Type = AcxPinTypeOther;
    ULONG Id = 0;
    ACX_PIN_COMMUNICATION Communication = AcxPinCommunicationNone;
    std::optional<GUID> Category;
    PFN_ACX_PIN_SET_DATAFORMAT SetDataFormat = nullptr;
    ULONG MaxStreams = NoStreamLimit;
    bool MaxStreamsRead = false;
    std::shared_ptr<FormatListState> RawList;
    struct ModeList {
        GUID Mode{};
        std::shared_ptr<FormatListState> List;
    };
    std::vector<ModeList> ModeLists;
    bool AddedToCircuit = false;
    bool Deleted = false;
};

struct PinPayload : ObjectPayload {
    std::shared_ptr<PinState> State;
    void OnDelete(WDFOBJECT handle) override;
    ~PinPayload() override;
};

// What a circuit init carries into the circuit made from it.
struct CircuitSettings {
    std::u16string Name;
    ACX_CIRCUIT_TYPE Type = AcxCircuitTypeOther;
    std::optional<GUID> ComponentId;
    ACX_CIRCUIT_PNPPOWER_CALLBACKS PnpPower{};
    PFN_ACX_CIRCUIT_CREATE_STREAM CreateStream = nullptr;
};

struct CircuitState {
    ACXCIRCUIT Handle = nullptr;
    WDFDEVICE Device = nullptr;
    PCV_DRIVER_GLOBALS Module = nullptr;
    CircuitSettings Settings;
    std::vector<std::shared_ptr<PinState>> Pins; // added with AcxCircuitAddPins, in order
    std::shared_ptr<DeviceState> AddedTo;        // null until AcxDeviceAddCircuit
    bool Deleted = false;
    // How far the device's prepare took the circuit; the release undoes only that much.
    bool HardwarePrepareCalled = false;
    bool PoweredUp = false;
};

struct CircuitPayload : ObjectPayload {
    std::shared_ptr<CircuitState> State;
    void OnDelete(WDFOBJECT handle) override;
    ~CircuitPayload() override;
};

// ---- Streams ----

struct StreamState {
    ACXSTREAM Handle = nullptr;
    ACXCIRCUIT Circuit = nullptr;
    ACXPIN Pin = nullptr;
    std::optional<GUID> Mode;
    std::shared_ptr<const Descriptor> Format;
    ACX_STREAM_CALLBACKS Callbacks{};
    ACX_RT_STREAM_CALLBACKS RtCallbacks{};
    bool SupportsNotifications = false;
    WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInheritFromParent;
    std::shared_ptr<const PacketCompleteListener> Listener;
    uint64_t Notifications = 0;
    bool Deleted = false;
    bool HeldByStack = false;
    // Where the audio stack has taken the stream, so that a device removal can undo it in order.
    WDFDEVICE Device = nullptr;
    bool Prepared = false;
    bool Running = false;
    PACX_RTPACKET Packets = nullptr;
    ULONG PacketCount = 0;
};

struct StreamPayload : ObjectPayload {
    std::shared_ptr<StreamState> State;
    void OnDelete(WDFOBJECT handle) override;
    ~StreamPayload() override;
};

// ---- Modules ----

// Per loaded module: every circuit init it allocated. Inits are kept (freed or not) until the
// module goes, so a stale pointer is recognised instead of reaching reused memory; the module's
// end is where an init never freed nor consumed is reported.
struct ModuleAcxState : ObjectPayload {
    PCV_DRIVER_GLOBALS Module = nullptr;
    std::vector<std::unique_ptr<ACXCIRCUIT_INIT>> CircuitInits;
    ~ModuleAcxState() override;
};

// The module's record, created on first use. Call with StateMutex held.
ModuleAcxState& ModuleStateOf(PCV_DRIVER_GLOBALS module);

// ---- Registries (under StateMutex) ----

struct Registries {
    std::unordered_set<const ACXCIRCUIT_INIT*> CircuitInits;
    std::unordered_set<const ACXSTREAM_INIT*> StreamInits;
    std::unordered_map<ACXCIRCUIT, std::shared_ptr<CircuitState>> Circuits;
    std::unordered_map<ACXPIN, std::shared_ptr<PinState>> Pins;
    std::unordered_map<ACXSTREAM, std::shared_ptr<StreamState>> Streams;
};
Registries& Registry();

// ---- The routines behind the "Acx" table ----

#define CV_ACX_DECLARE_ROUTINE(Ret, Name, Params, Args) Ret Name CV_IMPORT_PARAMS Params;
namespace routines {
CV_ACX_FUNCTION_LIST(CV_ACX_DECLARE_ROUTINE)
}
#undef CV_ACX_DECLARE_ROUTINE

// Runs the circuits' PnP and power callbacks around the device's (installed at the first bind).
void InstallDevicePnpHooks();

// Device removal as the audio stack takes it: every stream it still holds on the device is paused,
// released and has its packets freed, in that order, and is then deleted.
void CloseStreamsOfDevice(WDFDEVICE device);

// ---- Shared helpers of the routines ----

// Verifier checks common to the routines: PASSIVE_LEVEL for object creation and assignment,
// DISPATCH_LEVEL at most for the rest. False after a reported violation.
bool RequireIrql(KIRQL maximum, const char* call);
// A missing required pointer argument is a verifier violation.
bool RequirePointer(const void* pointer, const char* what, const char* call);

// The object's payload, checked for kind and for belonging to the calling module (two loaded
// drivers share nothing). Null after a reported violation.
bool RequireOwnObject(PCV_DRIVER_GLOBALS module, WDFOBJECT handle, const char* call);
template <class T>
T* OwnPayload(PCV_DRIVER_GLOBALS module, WDFOBJECT handle, ObjectKind kind, const char* call) {
    T* payload = PayloadAs<T>(handle, kind, call);
    if (payload == nullptr || !RequireOwnObject(module, handle, call)) {
        return nullptr;
    }
    return payload;
}

// The common tail of the init setters that fault injection can fail, after their own argument
// checks: the init must be open before fault injection is consulted, and again after it, since
// StateMutex is not held across it. Lookup runs under StateMutex and reports and returns null for
// an init that is not open to the caller.
template <class Lookup, class Change>
NTSTATUS ChangeOpenInit(Lookup lookup, const char* call, Change change) {
    {
        std::lock_guard lock(StateMutex());
        if (lookup() == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    auto* open = lookup();
    if (open == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    change(*open);
    return STATUS_SUCCESS;
}

// The device's ACX record, created on first use when the driver never called
// AcxDeviceInitInitialize. Null (after a report) for a bad handle.
std::shared_ptr<DeviceState> DeviceStateOf(WDFDEVICE device, const char* call);

// The tag of the references the audio stack holds on objects it uses.
const void* StackReferenceTag();

// A data-format object of module under parent holding a copy of the bytes.
WDFOBJECT CreateDataFormatObject(PCV_DRIVER_GLOBALS module, const WDF_OBJECT_ATTRIBUTES* attributes,
                                 WDFOBJECT defaultParent, std::shared_ptr<const Descriptor> format,
                                 const char* call);

} // namespace cvsim::acx

// The records behind the driver's opaque init pointers.
struct ACXCIRCUIT_INIT {
    enum class Stage { Open, Consumed, Freed };
    PCV_DRIVER_GLOBALS Module = nullptr;
    WDFDEVICE Device = nullptr;
    Stage State = Stage::Open;
    cvsim::acx::CircuitSettings Settings;
};

struct ACXSTREAM_INIT {
    PCV_DRIVER_GLOBALS Module = nullptr;
    WDFDEVICE Device = nullptr;
    ACXCIRCUIT Circuit = nullptr;
    ACXPIN Pin = nullptr;
    std::optional<GUID> Mode;
    std::shared_ptr<const cvsim::acx::Descriptor> Format;
    std::shared_ptr<cvsim::acx::DeviceState> DeviceAcx;
    ACX_STREAM_CALLBACKS Callbacks{};
    ACX_RT_STREAM_CALLBACKS RtCallbacks{};
    bool SupportsNotifications = false;
    ACXSTREAM Created = nullptr;
};
