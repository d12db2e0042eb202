// Circuit init records and circuits. An init belongs to the driver until AcxCircuitCreate succeeds
// with it; from then on the circuit owns it, and the driver may neither free it nor use it again.
#include "acx_state.h"

#include "cvsim/system.h"

#include <algorithm>

namespace cvsim::acx::routines {

namespace {

// The init behind the driver's pointer, open for changes. Reports and returns null for a pointer
// that was never an init, one of another module, or one already freed or consumed.
// Call with StateMutex held.
ACXCIRCUIT_INIT* OpenCircuitInit(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init, const char* call) {
    // The registry is consulted before init is dereferenced, so a stray pointer is reported
    // without being read. Module and stage are checked only for pointers found there.
    if (init == nullptr || Registry().CircuitInits.count(init) == 0) {
        VerifierViolation(rules::CircuitInitUnknown, call, "circuit init %p", static_cast<void*>(init));
        return nullptr;
    }
    if (init->Module != module) {
        VerifierViolation(rules::WrongModule, call, "circuit init of another module");
        return nullptr;
    }
    // Freed and Consumed both fail under the same rule; only the message tells them apart.
    if (init->State != ACXCIRCUIT_INIT::Stage::Open) {
        VerifierViolation(rules::CircuitInitUsedAfterFree, call, "circuit init %p is %s",
                          static_cast<void*>(init),
                          init->State == ACXCIRCUIT_INIT::Stage::Freed ? "freed" : "owned by a circuit");
        return nullptr;
    }
    return init;
}

} // namespace

// The checks run in a fixed order: module, IRQL, device kind and ownership, then the injected
// failure. An injected failure therefore only hits otherwise valid calls, and its status is
// dropped because this routine reports failure by returning null.
PACXCIRCUIT_INIT AcxCircuitInitAllocate(PCV_DRIVER_GLOBALS module, WDFDEVICE device) {
    constexpr const char* call = "AcxCircuitInitAllocate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call)) {
        return nullptr;
    }
    CheckObject(device, ObjectKind::Device, call);
    if (!RequireOwnObject(module, device, call)) {
        return nullptr;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return nullptr;
    }
    // The record is built before the lock is taken, so the allocation happens outside it.
    auto init = std::make_unique<ACXCIRCUIT_INIT>();
    init->Module = module;
    init->Device = device;
    // The raw pointer is taken before the move empties init. The module's list owns the record,
    // and the registry set only lets later calls recognise the pointer.
    PACXCIRCUIT_INIT result = init.get();
    std::lock_guard lock(StateMutex());
    ModuleStateOf(module).CircuitInits.push_back(std::move(init));
    Registry().CircuitInits.insert(result);
    return result;
}

// Does the lookup by hand rather than through OpenCircuitInit, so that each non-open stage gets
// its own rule: a consumed init is reported as owned, a freed one as freed twice.
VOID AcxCircuitInitFree(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init) {
    constexpr const char* call = "AcxCircuitInitFree";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return;
    }
    std::lock_guard lock(StateMutex());
    if (init == nullptr || Registry().CircuitInits.count(init) == 0) {
        VerifierViolation(rules::CircuitInitUnknown, call, "circuit init %p", static_cast<void*>(init));
        return;
    }
    if (init->Module != module) {
        VerifierViolation(rules::WrongModule, call, "circuit init of another module");
        return;
    }
    switch (init->State) {
        case ACXCIRCUIT_INIT::Stage::Consumed:
            VerifierViolation(rules::CircuitInitOwned, call, "circuit init %p", static_cast<void*>(init));
            return;
        case ACXCIRCUIT_INIT::Stage::Freed:
            VerifierViolation(rules::CircuitInitFreedTwice, call, "circuit init %p",
                              static_cast<void*>(init));
            return;
        case ACXCIRCUIT_INIT::Stage::Open:
            break;
    }
    // The record stays as a tombstone until the module goes, so a second free is recognised.
    init->State = ACXCIRCUIT_INIT::Stage::Freed;
    // Clearing the settings releases the name and the callbacks that the tombstone would otherwise
    // keep.
    init->Settings = CircuitSettings{};
}

VOID AcxCircuitInitSetComponentId(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init, const GUID* componentId) {
    constexpr const char* call = "AcxCircuitInitSetComponentId";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call) || !RequirePointer(componentId, "ComponentId", call)) {
        return;
    }
    std::lock_guard lock(StateMutex());
    if (ACXCIRCUIT_INIT* open = OpenCircuitInit(module, init, call)) {
        // The GUID is copied by value, so the driver's GUID need not outlive the call.
        open->Settings.ComponentId = *componentId;
    }
}

NTSTATUS AcxCircuitInitAssignName(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init, PCUNICODE_STRING name) {
    constexpr const char* call = "AcxCircuitInitAssignName";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(name, "Name", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // For example, Length 6 with MaximumLength 8 passes and later copies 3 characters, while
    // Length 5 (odd) or 10 (over 8) is reported.
    if (name->Length % sizeof(WCHAR) != 0 || name->Length > name->MaximumLength ||
        (name->Length > 0 && name->Buffer == nullptr)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call,
                          "malformed counted string (Length %u, Maximum %u)", name->Length,
                          name->MaximumLength);
        return STATUS_INVALID_PARAMETER;
    }
    {
        // The lock is dropped before ShouldFail and the copy, so the init is looked up again at
        // the end. Between the two checks, another call may have freed it or consumed it in
        // AcxCircuitCreate.
        std::lock_guard lock(StateMutex());
        if (OpenCircuitInit(module, init, call) == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    // An empty name is refused after the injection point and without a verifier report, which
    // leaves any earlier name in place.
    if (name->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copies Length / sizeof(WCHAR) code units from the caller's buffer, without the lock held.
    std::u16string copy(name->Buffer, name->Length / sizeof(WCHAR));
    std::lock_guard lock(StateMutex());
    ACXCIRCUIT_INIT* open = OpenCircuitInit(module, init, call);
    if (open == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    open->Settings.Name = std::move(copy);
    return STATUS_SUCCESS;
}

VOID AcxCircuitInitSetCircuitType(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init, ACX_CIRCUIT_TYPE type) {
    constexpr const char* call = "AcxCircuitInitSetCircuitType";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return;
    }
    // The last member only bounds the enumeration.
    if (type < AcxCircuitTypeOther || type >= AcxCircuitTypeMaximum) {
        // An out-of-range type is reported and dropped, leaving whatever type the init already
        // had.
        VerifierViolation(cvsim::rules::InvalidParameter, call, "circuit type %d", static_cast<int>(type));
        return;
    }
    std::lock_guard lock(StateMutex());
    if (ACXCIRCUIT_INIT* open = OpenCircuitInit(module, init, call)) {
        open->Settings.Type = type;
    }
}

VOID AcxCircuitInitSetAcxCircuitPnpPowerCallbacks(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init,
                                                  PACX_CIRCUIT_PNPPOWER_CALLBACKS callbacks) {
    constexpr const char* call = "AcxCircuitInitSetAcxCircuitPnpPowerCallbacks";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(callbacks, "Callbacks", call)) {
        return;
    }
    // Only the exact size is accepted; a smaller or larger record is reported and nothing is
    // stored.
    if (callbacks->Size != sizeof(ACX_CIRCUIT_PNPPOWER_CALLBACKS)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Callbacks->Size is %u", callbacks->Size);
        return;
    }
    std::lock_guard lock(StateMutex());
    if (ACXCIRCUIT_INIT* open = OpenCircuitInit(module, init, call)) {
        // The whole record is copied, so later edits to the driver's struct do not reach the init.
        open->Settings.PnpPower = *callbacks;
    }
}

NTSTATUS AcxCircuitInitAssignAcxCreateStreamCallback(PCV_DRIVER_GLOBALS module, PACXCIRCUIT_INIT init,
                                                     PFN_ACX_CIRCUIT_CREATE_STREAM callback) {
    constexpr const char* call = "AcxCircuitInitAssignAcxCreateStreamCallback";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) ||
        !RequirePointer(reinterpret_cast<const void*>(callback), "Callback", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The function pointer was checked through a cast to const void*. The lookup and the store are
    // then handed to ChangeOpenInit as the usual OpenCircuitInit call and a change that records
    // the callback.
    return ChangeOpenInit([&] { return OpenCircuitInit(module, init, call); }, call,
                          [&](ACXCIRCUIT_INIT& open) { open.Settings.CreateStream = callback; });
}

NTSTATUS AcxCircuitCreate(PCV_DRIVER_GLOBALS module, WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                          PACXCIRCUIT_INIT* circuitInit, ACXCIRCUIT* circuit) {
    constexpr const char* call = "AcxCircuitCreate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(circuitInit, "CircuitInit", call) ||
        !RequirePointer(circuit, "Circuit", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    *circuit = nullptr;
    // *circuit was cleared just above, once its pointer was known to be valid, so every later
    // failure leaves the driver's handle null.
    CheckObject(device, ObjectKind::Device, call);
    if (!RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lock(StateMutex());
        ACXCIRCUIT_INIT* open = OpenCircuitInit(module, *circuitInit, call);
        if (open == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // The init must have been allocated for the same device that is passed here.
        if (open->Device != device) {
            VerifierViolation(cvsim::rules::InvalidParameter, call,
                              "circuit init allocated for another device");
            return STATUS_INVALID_PARAMETER;
        }
    }
    // A failed creation leaves the init with the driver, which must free it.
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    // The state is built outside the lock. Both the object payload and the registry's Circuits map
    // hold it, so it lives while either still does.
    auto state = std::make_shared<CircuitState>();
    state->Device = device;
    state->Module = module;
    {
        std::lock_guard lock(StateMutex());
        // Looked up again because the lock was released for ShouldFail. The settings move to the
        // circuit and the init is marked Consumed; it stays in the registry, so any later use is
        // reported as owned by a circuit.
        ACXCIRCUIT_INIT* open = OpenCircuitInit(module, *circuitInit, call);
        if (open == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        state->Settings = std::move(open->Settings);
        open->Settings = CircuitSettings{};
        open->State = ACXCIRCUIT_INIT::Stage::Consumed;
    }
    auto payload = std::make_unique<CircuitPayload>();
    payload->State = state;
    ObjectCreateParams params;
    params.Module = module;
    params.Kind = ObjectKind::Circuit;
    params.Attributes = attributes;
    // Parentless until AcxDeviceAddCircuit: a circuit the driver neither adds nor deletes is
    // reported at unload rather than quietly swept up with the device.
    params.DefaultParent = nullptr;
    params.Payload = std::move(payload);
    params.Call = call;
    // Called without StateMutex held; the handle is published in the registry only afterwards.
    WDFOBJECT handle = CreateObject(std::move(params));
    {
        std::lock_guard lock(StateMutex());
        // The handle is stored and the Circuits entry added in one locked step, and only then are
        // the driver's init pointer nulled and the handle returned.
        state->Handle = static_cast<ACXCIRCUIT>(handle);
        Registry().Circuits[state->Handle] = state;
    }
    *circuitInit = nullptr;
    *circuit = static_cast<ACXCIRCUIT>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS AcxCircuitAddPins(PCV_DRIVER_GLOBALS module, ACXCIRCUIT circuit, ACXPIN* pins, ULONG pinCount) {
    constexpr const char* call = "AcxCircuitAddPins";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(pins, "Pins", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero count is refused without a verifier report, before any handle is looked up.
    if (pinCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* circuitPayload = OwnPayload<CircuitPayload>(module, circuit, ObjectKind::Circuit, call);
    if (circuitPayload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Every handle is resolved first, so one bad handle returns STATUS_INVALID_HANDLE before
    // anything changes.
    std::vector<std::shared_ptr<PinState>> added;
    for (ULONG index = 0; index < pinCount; ++index) {
        auto* pinPayload = OwnPayload<PinPayload>(module, pins[index], ObjectKind::Pin, call);
        if (pinPayload == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        added.push_back(pinPayload->State);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    CircuitState& circuitState = *circuitPayload->State;
    // A circuit already marked deleted takes no pins.
    if (circuitState.Deleted) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // All pins are checked before any is marked, so a rejection leaves the circuit's list and
    // every pin untouched. Each pin must belong to this circuit, be live, not be added yet, and
    // not appear earlier in the array: with pins {A, B, A}, index 2 finds A at index 0 and the
    // whole call fails.
    for (size_t index = 0; index < added.size(); ++index) {
        const PinState& pin = *added[index];
        bool repeated = std::find(added.begin(), added.begin() + static_cast<ptrdiff_t>(index),
                                  added[index]) != added.begin() + static_cast<ptrdiff_t>(index);
        if (pin.Circuit != circuit || pin.AddedToCircuit || pin.Deleted || repeated) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Only now are pins marked as added and appended in array order; the circuit shares ownership
    // of each pin state.
    for (const auto& pin : added) {
        pin->AddedToCircuit = true;
        circuitState.Pins.push_back(pin);
    }
    return STATUS_SUCCESS;
}

} // namespace cvsim::acx::routines
