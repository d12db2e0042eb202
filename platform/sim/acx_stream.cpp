// Stream-init records and real-time streams. The audio stack makes the stream init for one call of
// a circuit's create-stream callback; the driver fills it and turns it into at most one stream.
// The audio stack holds every stream it gets from that call until it deletes it.
#include "acx_state.h"

#include "cvsim/system.h"

namespace cvsim::acx::routines {

namespace {

// The init behind the driver's pointer. Reports and returns null for a pointer that is not a live
// init of this module. Call with StateMutex held.
ACXSTREAM_INIT* OpenStreamInit(PCV_DRIVER_GLOBALS module, PACXSTREAM_INIT init, const char* call) {
    if (init == nullptr || Registry().StreamInits.count(init) == 0) {
        VerifierViolation(rules::StreamInitUnknown, call, "stream init %p", static_cast<void*>(init));
        return nullptr;
    }
    if (init->Module != module) {
        VerifierViolation(rules::WrongModule, call, "stream init of another module");
        return nullptr;
    }
    return init;
}

template <class Callbacks>
NTSTATUS AssignCallbacks(PCV_DRIVER_GLOBALS module, PACXSTREAM_INIT init, const Callbacks* callbacks,
                         Callbacks ACXSTREAM_INIT::*member, const char* call) {
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(callbacks, "Callbacks", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (callbacks->Size != sizeof(Callbacks)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Callbacks->Size is %u", callbacks->Size);
        return STATUS_INVALID_PARAMETER;
    }
    return ChangeOpenInit([&] { return OpenStreamInit(module, init, call); }, call,
                          [&](ACXSTREAM_INIT& open) { open.*member = *callbacks; });
}

} // namespace

NTSTATUS AcxStreamInitAssignAcxStreamCallbacks(PCV_DRIVER_GLOBALS module, PACXSTREAM_INIT init,
                                               PACX_STREAM_CALLBACKS callbacks) {
    return AssignCallbacks(module, init, callbacks, &ACXSTREAM_INIT::Callbacks,
                           "AcxStreamInitAssignAcxStreamCallbacks");
}

NTSTATUS AcxStreamInitAssignAcxRtStreamCallbacks(PCV_DRIVER_GLOBALS module, PACXSTREAM_INIT init,
                                                 PACX_RT_STREAM_CALLBACKS callbacks) {
    return AssignCallbacks(module, init, callbacks, &ACXSTREAM_INIT::RtCallbacks,
                           "AcxStreamInitAssignAcxRtStreamCallbacks");
}

// Returns nothing on the platform, so nothing here can fail it: fault injection is not consulted,
// and a misuse is a verifier report that leaves the init as it was.
VOID AcxStreamInitSetAcxRtStreamSupportsNotifications(PCV_DRIVER_GLOBALS module, PACXSTREAM_INIT init) {
    constexpr const char* call = "AcxStreamInitSetAcxRtStreamSupportsNotifications";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call)) {
        return;
    }
    std::lock_guard lock(StateMutex());
    if (ACXSTREAM_INIT* open = OpenStreamInit(module, init, call)) {
        open->SupportsNotifications = true;
    }
}

NTSTATUS AcxRtStreamCreate(PCV_DRIVER_GLOBALS module, WDFDEVICE device, ACXCIRCUIT circuit,
                           PWDF_OBJECT_ATTRIBUTES attributes, PACXSTREAM_INIT* streamInit,
                           ACXSTREAM* stream) {
    constexpr const char* call = "AcxRtStreamCreate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(streamInit, "StreamInit", call) ||
        !RequirePointer(stream, "Stream", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    *stream = nullptr;
    CheckObject(device, ObjectKind::Device, call);
    if (!RequireOwnObject(module, device, call) ||
        OwnPayload<CircuitPayload>(module, circuit, ObjectKind::Circuit, call) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto state = std::make_shared<StreamState>();
    std::shared_ptr<DeviceState> deviceAcx;
    {
        std::lock_guard lock(StateMutex());
        ACXSTREAM_INIT* init = OpenStreamInit(module, *streamInit, call);
        if (init == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (init->Device != device || init->Circuit != circuit) {
            VerifierViolation(cvsim::rules::InvalidParameter, call,
                              "stream init was made for another device or circuit");
            return STATUS_INVALID_PARAMETER;
        }
        if (init->Created != nullptr) {
            VerifierViolation(cvsim::rules::InvalidParameter, call, "stream init already made stream %p",
                              static_cast<void*>(init->Created));
            return STATUS_INVALID_DEVICE_STATE;
        }
        state->Circuit = circuit;
        state->Device = init->Device;
        state->Pin = init->Pin;
        state->Mode = init->Mode;
        state->Format = init->Format;
        state->Callbacks = init->Callbacks;
        state->RtCallbacks = init->RtCallbacks;
        state->SupportsNotifications = init->SupportsNotifications;
        deviceAcx = init->DeviceAcx;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    state->ExecutionLevel =
        attributes != nullptr ? attributes->ExecutionLevel : WdfExecutionLevelInheritFromParent;

    auto payload = std::make_unique<StreamPayload>();
    payload->State = state;
    ObjectCreateParams params;
    params.Module = module;
    params.Kind = ObjectKind::Stream;
    params.Attributes = attributes;
    params.DefaultParent = circuit;
    params.Payload = std::move(payload);
    params.Call = call;
    auto handle = static_cast<ACXSTREAM>(CreateObject(std::move(params)));
    // The audio stack's hold on the stream: it outlives a deletion through the circuit until the
    // audio stack lets go.
    ReferenceObject(handle, StackReferenceTag(), __LINE__, __FILE__, call);
    std::shared_ptr<const StreamCreatedHook> hook;
    {
        std::lock_guard lock(StateMutex());
        state->Handle = handle;
        state->HeldByStack = true;
        Registry().Streams[handle] = state;
        if (ACXSTREAM_INIT* init = OpenStreamInit(module, *streamInit, call)) {
            init->Created = handle;
        }
        if (deviceAcx != nullptr) {
            hook = deviceAcx->StreamCreated;
        }
    }
    if (hook != nullptr && *hook) {
        (*hook)(handle);
    }
    *stream = handle;
    return STATUS_SUCCESS;
}

NTSTATUS AcxRtStreamNotifyPacketComplete(PCV_DRIVER_GLOBALS module, ACXSTREAM stream,
                                         ULONGLONG completedPacket, ULONGLONG qpcCompletion) {
    constexpr const char* call = "AcxRtStreamNotifyPacketComplete";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* payload = OwnPayload<StreamPayload>(module, stream, ObjectKind::Stream, call);
    if (payload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::shared_ptr<const PacketCompleteListener> listener;
    {
        std::lock_guard lock(StateMutex());
        StreamState& state = *payload->State;
        // Only a stream that declared notification support gets packet-complete events to report.
        if (!state.SupportsNotifications) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        ++state.Notifications;
        listener = state.Listener;
    }
    if (listener != nullptr) {
        (*listener)(PacketCompletion{stream, completedPacket, qpcCompletion, CurrentIrql()});
    }
    return STATUS_SUCCESS;
}

} // namespace cvsim::acx::routines
