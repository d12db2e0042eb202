// Pins: their configuration as the running ACX reads it, the raw-mode format list each pin is
// born with, and the per-mode lists the driver assigns.
#include "acx_state.h"

#include "cvsim/system.h"

namespace cvsim::acx::routines {

namespace {

// What every ACX release reads of ACX_PIN_CONFIG; later members are read only by a release that
// knows them and only when the driver's record reaches them.
constexpr size_t PinConfigBaseSize = offsetof(ACX_PIN_CONFIG, MaxStreams);
// The record size needed for MaxStreams to be read. A config whose Size stops between the base
// size and this value passes the size check, but its MaxStreams is ignored.
constexpr size_t PinConfigWithMaxStreams = offsetof(ACX_PIN_CONFIG, MaxStreams) + sizeof(ULONG);

} // namespace

// Creates the pin object under the circuit, then its raw-mode list object under the pin, and then,
// under the lock, fills in both handles and registers the pin by its handle. *pin stays null on
// every failure.
NTSTATUS AcxPinCreate(PCV_DRIVER_GLOBALS module, ACXCIRCUIT circuit, PWDF_OBJECT_ATTRIBUTES attributes,
                      PACX_PIN_CONFIG config, ACXPIN* pin) {
    constexpr const char* call = "AcxPinCreate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(config, "Config", call) ||
        !RequirePointer(pin, "Pin", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pin = nullptr;
    // A minimum rather than an exact size, so a record written for a release that lacks the later
    // members is still accepted.
    if (config->Size < PinConfigBaseSize) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Config->Size is %u, at least %zu expected",
                          config->Size, PinConfigBaseSize);
        return STATUS_INVALID_PARAMETER;
    }
    // Callbacks are optional, but a callbacks record that is given must have exactly the expected
    // size.
    if (config->PinCallbacks != nullptr && config->PinCallbacks->Size != sizeof(ACX_PIN_CALLBACKS)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Config->PinCallbacks->Size is %u",
                          config->PinCallbacks->Size);
        return STATUS_INVALID_PARAMETER;
    }
    auto* circuitPayload = OwnPayload<CircuitPayload>(module, circuit, ObjectKind::Circuit, call);
    if (circuitPayload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The last member of each enumeration only bounds it; the pin id is the one the extension
    // numbers itself, the only one it accepts.
    if (config->Type < AcxPinTypeOther || config->Type >= AcxPinTypeMaximum ||
        config->Communication < AcxPinCommunicationNone ||
        config->Communication >= AcxPinCommunicationMaximum || config->Qualifier < AcxPinQualifierUnknown ||
        config->Qualifier >= AcxPinQualifierMaximum || config->Id != AcxPinIdDefault) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }

    auto state = std::make_shared<PinState>();
    state->Circuit = circuit;
    state->Type = config->Type;
    state->Id = config->Id;
    state->Communication = config->Communication;
    // Category is optional and, when given, copied by value; the driver's GUID need not outlive
    // the call.
    if (config->Category != nullptr) {
        state->Category = *config->Category;
    }
    if (config->PinCallbacks != nullptr) {
        state->SetDataFormat = config->PinCallbacks->EvtAcxPinSetDataFormat;
    }
    // MaxStreams is taken only when the module is not flagged OlderAcx and its record reaches past
    // the member; otherwise MaxStreamsRead is left as the new PinState has it.
    if (!module->OlderAcx && config->Size >= PinConfigWithMaxStreams) {
        state->MaxStreams = config->MaxStreams;
        state->MaxStreamsRead = true;
    }
    // One FormatListState, shared by the pin's record and the list object's payload created below.
    state->RawList = std::make_shared<FormatListState>();

    auto payload = std::make_unique<PinPayload>();
    payload->State = state;
    ObjectCreateParams params;
    params.Module = module;
    params.Kind = ObjectKind::Pin;
    params.Attributes = attributes;
    params.DefaultParent = circuit;
    params.Payload = std::move(payload);
    params.Call = call;
    // The pin is created first because the raw list needs the pin's handle as its parent.
    WDFOBJECT pinHandle = CreateObject(std::move(params));

    // The raw-mode list comes with the pin and belongs to it.
    auto listPayload = std::make_unique<DataFormatListPayload>();
    listPayload->State = state->RawList;
    ObjectCreateParams listParams;
    listParams.Module = module;
    listParams.Kind = ObjectKind::DataFormatList;
    listParams.DefaultParent = pinHandle;
    listParams.Payload = std::move(listPayload);
    listParams.Call = call;
    WDFOBJECT listHandle = CreateObject(std::move(listParams));

    std::lock_guard lock(StateMutex());
    state->Handle = static_cast<ACXPIN>(pinHandle);
    state->RawList->Handle = static_cast<ACXDATAFORMATLIST>(listHandle);
    // Indexing with [] overwrites any earlier entry under the same handle value, which the pin
    // destructor's pointer check relies on.
    Registry().Pins[state->Handle] = state;
    *pin = state->Handle;
    return STATUS_SUCCESS;
}

// Returns the raw list made with the pin, the same handle on every call; an injected failure
// returns null, as does a bad handle.
ACXDATAFORMATLIST AcxPinGetRawDataFormatList(PCV_DRIVER_GLOBALS module, ACXPIN pin) {
    constexpr const char* call = "AcxPinGetRawDataFormatList";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return nullptr;
    }
    auto* payload = OwnPayload<PinPayload>(module, pin, ObjectKind::Pin, call);
    if (payload == nullptr) {
        return nullptr;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return nullptr;
    }
    std::lock_guard lock(StateMutex());
    return payload->State->RawList->Handle;
}

NTSTATUS AcxPinAssignModeDataFormatList(PCV_DRIVER_GLOBALS module, ACXPIN pin, const GUID* mode,
                                        ACXDATAFORMATLIST formatList) {
    constexpr const char* call = "AcxPinAssignModeDataFormatList";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call) || !RequirePointer(mode, "SignalProcessingMode", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* pinPayload = OwnPayload<PinPayload>(module, pin, ObjectKind::Pin, call);
    auto* listPayload =
        OwnPayload<DataFormatListPayload>(module, formatList, ObjectKind::DataFormatList, call);
    if (pinPayload == nullptr || listPayload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    PinState& state = *pinPayload->State;
    // Neither a deleted pin nor a deleted list can be wired up, even though the pin's record may
    // still be reachable.
    if (state.Deleted || listPayload->State->Deleted) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // One list per mode: the audio stack would not know which of two to offer.
    for (const PinState::ModeList& assigned : state.ModeLists) {
        if (IsEqualGUID(assigned.Mode, *mode)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The pin keeps the list's shared state, not a copy, so formats added to the list later still
    // show through the pin. Nothing here stops one list from serving several modes.
    state.ModeLists.push_back({*mode, listPayload->State});
    return STATUS_SUCCESS;
}

} // namespace cvsim::acx::routines
