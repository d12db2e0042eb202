// The audio class extension's shared plumbing: its lock and registries, the argument and IRQL
// checks every routine makes, the wave-format views of a descriptor, and the payload hooks that
// keep the records in step with the objects' lives.
#include "acx_state.h"

#include "cvsim/system.h"

#include <algorithm>
#include <cstring>

namespace cvsim::acx {

// A function-local static, built on first use, so every file that includes the state header shares
// one lock; each routine and payload hook here takes it before touching a state record or a
// registry.
std::mutex& StateMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use like the lock; the code here reads and changes the registries (Pins,
// Circuits, Streams, CircuitInits) only while holding StateMutex.
Registries& Registry() {
    static Registries registries;
    return registries;
}

// Only the address matters: a static object's address is unique and stable for the program's life,
// so it can mark a reference without any allocation; the stored value is never read.
const void* StackReferenceTag() {
    static const char tag = 0;
    return &tag;
}

// Equal to the maximum passes. For example, a routine limited to DISPATCH_LEVEL accepts a caller
// at PASSIVE_LEVEL or DISPATCH_LEVEL and reports a caller above it. On failure the caller is
// expected to return at once with its own failure value.
bool RequireIrql(KIRQL maximum, const char* call) {
    KIRQL irql = CurrentIrql();
    if (irql > maximum) {
        VerifierViolation(cvsim::rules::IrqlTooHigh, call, "called at IRQL %u, allowed at most %u",
                          static_cast<unsigned>(irql), static_cast<unsigned>(maximum));
        return false;
    }
    return true;
}

bool RequirePointer(const void* pointer, const char* what, const char* call) {
    if (pointer == nullptr) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "%s is null", what);
        return false;
    }
    return true;
}

// Compares the module ModuleOf resolves for the handle with the calling module; either side that
// cannot be named is printed as "?" in the report.
bool RequireOwnObject(PCV_DRIVER_GLOBALS module, WDFOBJECT handle, const char* call) {
    PCV_DRIVER_GLOBALS owner = ModuleOf(handle, call);
    if (owner != module) {
        VerifierViolation(rules::WrongModule, call, "handle %p belongs to module %s, called by %s", handle,
                          owner != nullptr ? owner->ModuleName.c_str() : "?",
                          module != nullptr ? module->ModuleName.c_str() : "?");
        return false;
    }
    return true;
}

// Creates the module's record on first request and returns the same one afterwards; module must
// not be null. The cast assumes the stored object is a ModuleAcxState, which is what this function
// stores.
ModuleAcxState& ModuleStateOf(PCV_DRIVER_GLOBALS module) {
    if (module->AcxState == nullptr) {
        auto created = std::make_unique<ModuleAcxState>();
        created->Module = module;
        module->AcxState = std::move(created);
    }
    return static_cast<ModuleAcxState&>(*module->AcxState);
}

// Returns null when the handle does not resolve to a device payload. Otherwise it returns the
// existing record, or a new DeviceState made under the lock when none is attached yet. In both
// cases it stamps the handle onto the record.
std::shared_ptr<DeviceState> DeviceStateOf(WDFDEVICE device, const char* call) {
    auto* payload = PayloadAs<DevicePayload>(device, ObjectKind::Device, call);
    if (payload == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(StateMutex());
    if (payload->AcxState == nullptr) {
        auto created = std::make_unique<DeviceAcxPayload>();
        created->State = std::make_shared<DeviceState>();
        payload->AcxState = std::move(created);
    }
    auto& state = static_cast<DeviceAcxPayload&>(*payload->AcxState).State;
    state->Device = device;
    return state;
}

// The descriptor is held by shared_ptr, so the format object and any list entry that takes it
// share one copy rather than each holding bytes of their own.
WDFOBJECT CreateDataFormatObject(PCV_DRIVER_GLOBALS module, const WDF_OBJECT_ATTRIBUTES* attributes,
                                 WDFOBJECT defaultParent, std::shared_ptr<const Descriptor> format,
                                 const char* call) {
    auto payload = std::make_unique<DataFormatPayload>();
    payload->Format = std::move(format);
    ObjectCreateParams params;
    params.Module = module;
    params.Kind = ObjectKind::DataFormat;
    params.Attributes = attributes;
    params.DefaultParent = defaultParent;
    params.Payload = std::move(payload);
    params.Call = call;
    return CreateObject(std::move(params));
}

// ---- Wave-format views ----

namespace {

// In the descriptor bytes, a KSDATAFORMAT header comes first and the WAVEFORMATEX follows it
// directly.
constexpr size_t WaveFormatExOffset = sizeof(KSDATAFORMAT);
// The extra bytes an extensible format must declare in cbSize: 40 - 18 = 22 with the usual packed
// layouts.
constexpr uint16_t ExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

} // namespace

// Returns a pointer into the vector's own buffer, valid only while that vector lives unchanged.
// The header is copied out with memcpy, so reading it makes no alignment assumption. The result is
// null when the bytes are too short to hold both structures, or when the specifier is not
// WAVEFORMATEX.
const WAVEFORMATEX* WaveFormatExView(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < WaveFormatExOffset + sizeof(WAVEFORMATEX)) {
        return nullptr;
    }
    KSDATAFORMAT header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (!IsEqualGUID(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return nullptr;
    }
    return reinterpret_cast<const WAVEFORMATEX*>(bytes.data() + WaveFormatExOffset);
}

const WAVEFORMATEXTENSIBLE* WaveFormatExtensibleView(const std::vector<uint8_t>& bytes) {
    const WAVEFORMATEX* waveFormat = WaveFormatExView(bytes);
    // All four tests must pass: the descriptor is a WAVEFORMATEX, its tag says extensible, cbSize
    // covers the extra fields, and the buffer really holds them. A cbSize of 22 on a buffer cut
    // short still fails the last test.
    if (waveFormat == nullptr || waveFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
        waveFormat->cbSize < ExtensibleExtraBytes ||
        bytes.size() < WaveFormatExOffset + sizeof(WAVEFORMATEXTENSIBLE)) {
        return nullptr;
    }
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(waveFormat);
}

// ---- Payload hooks ----

void DataFormatListPayload::OnDelete(WDFOBJECT) {
    // Only marks the record. The record itself lives on while something else, such as a pin's mode
    // list, still holds it, and routines refuse a list whose Deleted flag is set.
    std::lock_guard lock(StateMutex());
    State->Deleted = true;
}

void PinPayload::OnDelete(WDFOBJECT) {
    std::lock_guard lock(StateMutex());
    State->Deleted = true;
}

PinPayload::~PinPayload() {
    std::lock_guard lock(StateMutex());
    auto& pins = Registry().Pins;
    // The entry is erased only if it still points at this record, so a newer record registered
    // under the same handle value is left in place.
    auto found = pins.find(State->Handle);
    if (found != pins.end() && found->second == State) {
        pins.erase(found);
    }
}

void CircuitPayload::OnDelete(WDFOBJECT) {
    std::lock_guard lock(StateMutex());
    State->Deleted = true;
    // A circuit deleted behind the device's back (by the driver or with its device) leaves the
    // device's list at once, so the audio stack never opens a stream on it.
    if (State->AddedTo != nullptr) {
        auto& circuits = State->AddedTo->Circuits;
        // Erase-remove drops every occurrence of this record from the device's list, keeping the
        // order of the other circuits.
        circuits.erase(std::remove(circuits.begin(), circuits.end(), State), circuits.end());
        // Cleared so that a later AcxDeviceRemoveCircuit sees the circuit as not added and refuses
        // it.
        State->AddedTo = nullptr;
    }
}

CircuitPayload::~CircuitPayload() {
    std::lock_guard lock(StateMutex());
    auto& circuits = Registry().Circuits;
    auto found = circuits.find(State->Handle);
    if (found != circuits.end() && found->second == State) {
        circuits.erase(found);
    }
}

void StreamPayload::OnDelete(WDFOBJECT) {
    std::lock_guard lock(StateMutex());
    State->Deleted = true;
}

StreamPayload::~StreamPayload() {
    std::lock_guard lock(StateMutex());
    auto& streams = Registry().Streams;
    auto found = streams.find(State->Handle);
    if (found != streams.end() && found->second == State) {
        streams.erase(found);
    }
}

ModuleAcxState::~ModuleAcxState() {
    // Names are gathered under the lock, and the violations are reported only after the lock is
    // released.
    std::vector<std::u16string> leaked;
    {
        std::lock_guard lock(StateMutex());
        for (const auto& init : CircuitInits) {
            // Every init's registry entry is erased, but only inits still in the Open stage count
            // as leaks.
            if (init->State == ACXCIRCUIT_INIT::Stage::Open) {
                leaked.push_back(init->Settings.Name);
            }
            Registry().CircuitInits.erase(init.get());
        }
    }
    for (const std::u16string& name : leaked) {
        // Each UTF-16 unit becomes one char, so ASCII names print unchanged.
        std::string narrow(name.begin(), name.end());
        VerifierViolation(rules::CircuitInitLeak, "unload", "module %s: circuit init \"%s\"",
                          Module != nullptr ? Module->ModuleName.c_str() : "?", narrow.c_str());
    }
}

} // namespace cvsim::acx
