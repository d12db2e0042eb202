// The audio stack's side of streams: opening one on a circuit through the driver's create-stream
// callback, calling its callbacks, listening for its packet completions, letting go of it, and
// offering a data format to a pin.
#include "acx_state.h"

#include <type_traits>

namespace cvsim::acx {

namespace {

// A reference on a stream the audio stack holds, for the length of one call into the driver, and
// a copy of its callback tables. Empty when the audio stack does not hold the stream.
class StreamCall {
public:
    // Looks the stream up and copies both callback tables under the lock. An unknown stream, or
    // one the audio stack no longer holds, leaves stream_ null and the tables zeroed, so Held() is
    // false and no reference is taken.
    explicit StreamCall(ACXSTREAM stream) {
        std::lock_guard lock(StateMutex());
        auto found = Registry().Streams.find(stream);
        if (found == Registry().Streams.end() || !found->second->HeldByStack) {
            return;
        }
        callbacks_ = found->second->Callbacks;
        rtCallbacks_ = found->second->RtCallbacks;
        // The audio stack's own reference keeps the object alive while HeldByStack is set, and
        // DeleteStream clears that only under the lock held here.
        ReferenceObject(stream, StackReferenceTag(), __LINE__, __FILE__, "cvsim::acx stream call");
        stream_ = stream;
    }
    ~StreamCall() {
        // Only a constructor that took the reference leaves stream_ set, so this drop matches it
        // exactly once.
        if (stream_ != nullptr) {
            DereferenceObject(stream_, StackReferenceTag(), __LINE__, __FILE__, "cvsim::acx stream call");
        }
    }
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;

    bool Held() const { return stream_ != nullptr; }
    template <class Record> const Record& Callbacks() const {
        // The table is chosen at compile time by type: ACX_STREAM_CALLBACKS gets the plain table,
        // and any other Record gets the real-time one.
        if constexpr (std::is_same_v<Record, ACX_STREAM_CALLBACKS>) {
            return callbacks_;
        } else {
            return rtCallbacks_;
        }
    }

private:
    ACXSTREAM stream_ = nullptr;
    ACX_STREAM_CALLBACKS callbacks_{};
    ACX_RT_STREAM_CALLBACKS rtCallbacks_{};
};

template <class Record, class Callback, class... Args>
std::optional<NTSTATUS> CallStreamCallback(ACXSTREAM stream, Callback Record::*member, const char* name,
                                           Args... args) {
    // The StreamCall lives until the return, so the stream's reference spans the whole driver
    // call. Nullopt means the stack does not hold the stream or the driver left this slot empty;
    // otherwise the result is the driver's own status.
    StreamCall call(stream);
    Callback callback = call.Held() ? call.Callbacks<Record>().*member : nullptr;
    if (callback == nullptr) {
        return std::nullopt;
    }
    return CallDriver(PASSIVE_LEVEL, name, [&] { return callback(stream, args...); });
}

// Drops the audio stack's hold on a stream it got from the driver.
void ReleaseStack(ACXSTREAM stream, const char* call) {
    {
        std::lock_guard lock(StateMutex());
        auto found = Registry().Streams.find(stream);
        // Clearing HeldByStack under the lock makes a second release of the same stream return
        // here, so the delete and the dereference below run once per hold.
        if (found == Registry().Streams.end() || !found->second->HeldByStack) {
            return;
        }
        found->second->HeldByStack = false;
        found->second->Listener = nullptr;
    }
    // The hold keeps the object, so deleting one that a device release already deleted with its
    // circuit is harmless: the framework ignores the second delete.
    IrqlScope passive(PASSIVE_LEVEL);
    // The delete comes before the reference is dropped, so the handle is still valid when it is
    // deleted.
    DeleteObject(stream, call);
    DereferenceObject(stream, StackReferenceTag(), __LINE__, __FILE__, call);
}

// A data-format object made for one call into the driver, held (and so deletable) until it ends.
class CallFormat {
public:
    CallFormat(PCV_DRIVER_GLOBALS module, WDFDEVICE device, std::shared_ptr<const Descriptor> format,
               const char* call)
        : call_(call) {
        // The format object has no attributes and the device as its parent. The stack's reference
        // taken next keeps the handle valid until the destructor deletes it and lets it go.
        handle_ = static_cast<ACXDATAFORMAT>(
            CreateDataFormatObject(module, nullptr, device, std::move(format), call));
        ReferenceObject(handle_, StackReferenceTag(), __LINE__, __FILE__, call_);
    }
    ~CallFormat() {
        IrqlScope passive(PASSIVE_LEVEL);
        DeleteObject(handle_, call_);
        DereferenceObject(handle_, StackReferenceTag(), __LINE__, __FILE__, call_);
    }
    CallFormat(const CallFormat&) = delete;
    CallFormat& operator=(const CallFormat&) = delete;

    ACXDATAFORMAT Handle() const { return handle_; }

private:
    ACXDATAFORMAT handle_ = nullptr;
    const char* call_;
};

// Notes what the audio stack did to a stream once the driver accepted it.
void Track(ACXSTREAM stream, const std::function<void(StreamState&)>& change) {
    // A stream missing from the registry is skipped silently. change runs under StateMutex, so it
    // must not call into the driver or take that mutex.
    std::lock_guard lock(StateMutex());
    auto found = Registry().Streams.find(stream);
    if (found != Registry().Streams.end()) {
        change(*found->second);
    }
}

std::optional<NTSTATUS> Tracked(ACXSTREAM stream, std::optional<NTSTATUS> status,
                                const std::function<void(StreamState&)>& change) {
    // A change is recorded only for a successful driver answer. A nullopt status, when no callback
    // ran, records nothing, so Run on a stream without EvtAcxStreamRun leaves Running false.
    if (status && NT_SUCCESS(*status)) {
        Track(stream, change);
    }
    return status;
}

} // namespace

// Opens a stream for the audio stack. It validates the circuit and pin under the lock, then hands
// the driver a fresh init and a data-format object built from a copy of the descriptor. Afterwards
// it collects whatever stream the init recorded as created, and the result's stream is null on any
// failure.
CreateStreamResult CreateStream(ACXCIRCUIT circuit, ACXPIN pin, std::span<const uint8_t> descriptor,
                                const GUID* mode) {
    constexpr const char* call = "EvtAcxCircuitCreateStream";
    // Checked before any lookup: fewer bytes than a KSDATAFORMAT header gives
    // STATUS_INVALID_PARAMETER.
    if (descriptor.size() < sizeof(KSDATAFORMAT)) {
        return {STATUS_INVALID_PARAMETER, nullptr};
    }
    PFN_ACX_CIRCUIT_CREATE_STREAM create = nullptr;
    WDFDEVICE device = nullptr;
    PCV_DRIVER_GLOBALS module = nullptr;
    std::shared_ptr<DeviceState> deviceAcx;
    {
        std::lock_guard lock(StateMutex());
        auto found = Registry().Circuits.find(circuit);
        // A circuit never added to a device cannot stream, just as an unknown or deleted one
        // cannot.
        if (found == Registry().Circuits.end() || found->second->Deleted ||
            found->second->AddedTo == nullptr) {
            return {STATUS_INVALID_HANDLE, nullptr};
        }
        const CircuitState& state = *found->second;
        if (state.Settings.CreateStream == nullptr) {
            return {STATUS_NOT_SUPPORTED, nullptr};
        }
        std::shared_ptr<PinState> chosen;
        // With no pin given, the first non-deleted pin is used; if the circuit has none, the
        // driver gets a null pin.
        for (const auto& candidate : state.Pins) {
            if (!candidate->Deleted && (pin == nullptr || candidate->Handle == pin)) {
                chosen = candidate;
                break;
            }
        }
        // A given pin that is deleted or not on this circuit is treated as an invalid handle.
        if (pin != nullptr && chosen == nullptr) {
            return {STATUS_INVALID_HANDLE, nullptr};
        }
        pin = chosen != nullptr ? chosen->Handle : nullptr;
        create = state.Settings.CreateStream;
        device = state.Device;
        module = state.Module;
        deviceAcx = state.AddedTo;
        // Not deleted under this lock, so the object is still there to reference; the hold keeps
        // it (and its device) while the driver works, even if a device release removes it.
        ReferenceObject(circuit, StackReferenceTag(), __LINE__, __FILE__, call);
    }

    auto format = std::make_shared<Descriptor>();
    // The descriptor copy is shared by the format object and the init, so both see the same bytes.
    format->Bytes.assign(descriptor.begin(), descriptor.end());
    CallFormat formatObject(module, device, format, call);

    auto init = std::make_unique<ACXSTREAM_INIT>();
    init->Module = module;
    init->Device = device;
    init->Circuit = circuit;
    init->Pin = pin;
    if (mode != nullptr) {
        init->Mode = *mode;
    }
    init->Format = format;
    init->DeviceAcx = deviceAcx;
    // The driver gets a pointer to this copy of the mode, not to the caller's GUID.
    GUID modeCopy = mode != nullptr ? *mode : GUID{};
    {
        std::lock_guard lock(StateMutex());
        // The init is registered only for the length of the driver call. It is erased afterwards
        // under the same lock under which Created is read.
        Registry().StreamInits.insert(init.get());
    }

    NTSTATUS status = CallDriver(PASSIVE_LEVEL, call, [&] {
        return create(device, circuit, pin, init.get(), formatObject.Handle(),
                      mode != nullptr ? &modeCopy : nullptr, nullptr);
    });

    ACXSTREAM created = nullptr;
    {
        std::lock_guard lock(StateMutex());
        Registry().StreamInits.erase(init.get());
        created = init->Created;
    }
    // A failing status with a stream made drops the stack's hold and deletes that stream. A
    // success with nothing made still returns a null stream with that status.
    if (!NT_SUCCESS(status) && created != nullptr) {
        // The driver gave up on a stream it had made: nobody will ever open it.
        ReleaseStack(created, call);
        created = nullptr;
    }
    IrqlScope passive(PASSIVE_LEVEL);
    // Drops the circuit reference taken before the driver call, at passive level, on every path
    // past the lookup.
    DereferenceObject(circuit, StackReferenceTag(), __LINE__, __FILE__, call);
    return {status, created};
}

NTSTATUS DeleteStream(ACXSTREAM stream) {
    {
        std::lock_guard lock(StateMutex());
        auto found = Registry().Streams.find(stream);
        // Unknown streams and ones already released both give STATUS_INVALID_HANDLE.
        if (found == Registry().Streams.end() || !found->second->HeldByStack) {
            return STATUS_INVALID_HANDLE;
        }
    }
    ReleaseStack(stream, "cvsim::acx::DeleteStream");
    return STATUS_SUCCESS;
}

std::optional<StreamInfo> DescribeStream(ACXSTREAM stream) {
    // Answers for any registered stream, held or not, so a caller can see Deleted and HeldByStack
    // after a release. Descriptor stays empty when the stream has no format.
    std::lock_guard lock(StateMutex());
    auto found = Registry().Streams.find(stream);
    if (found == Registry().Streams.end()) {
        return std::nullopt;
    }
    const StreamState& state = *found->second;
    StreamInfo info;
    info.Circuit = state.Circuit;
    info.Pin = state.Pin;
    info.Mode = state.Mode;
    if (state.Format != nullptr) {
        info.Descriptor = state.Format->Bytes;
    }
    info.SupportsNotifications = state.SupportsNotifications;
    info.ExecutionLevel = state.ExecutionLevel;
    info.Deleted = state.Deleted;
    info.HeldByStack = state.HeldByStack;
    info.Notifications = state.Notifications;
    return info;
}

bool HasCallback(ACXSTREAM stream, StreamCallback callback) {
    // Reads the registered tables whether or not the stack still holds the stream. An unknown
    // stream, or a value outside the enumeration, gives false.
    std::lock_guard lock(StateMutex());
    auto found = Registry().Streams.find(stream);
    if (found == Registry().Streams.end()) {
        return false;
    }
    const ACX_STREAM_CALLBACKS& c = found->second->Callbacks;
    const ACX_RT_STREAM_CALLBACKS& rt = found->second->RtCallbacks;
    switch (callback) {
        case StreamCallback::PrepareHardware:
            return c.EvtAcxStreamPrepareHardware != nullptr;
        case StreamCallback::ReleaseHardware:
            return c.EvtAcxStreamReleaseHardware != nullptr;
        case StreamCallback::Run:
            return c.EvtAcxStreamRun != nullptr;
        case StreamCallback::Pause:
            return c.EvtAcxStreamPause != nullptr;
        case StreamCallback::AssignDrmContentId:
            return c.EvtAcxStreamAssignDrmContentId != nullptr;
        case StreamCallback::GetHwLatency:
            return rt.EvtAcxStreamGetHwLatency != nullptr;
        case StreamCallback::AllocateRtPackets:
            return rt.EvtAcxStreamAllocateRtPackets != nullptr;
        case StreamCallback::FreeRtPackets:
            return rt.EvtAcxStreamFreeRtPackets != nullptr;
        case StreamCallback::SetRenderPacket:
            return rt.EvtAcxStreamSetRenderPacket != nullptr;
        case StreamCallback::GetCurrentPacket:
            return rt.EvtAcxStreamGetCurrentPacket != nullptr;
        case StreamCallback::GetCapturePacket:
            return rt.EvtAcxStreamGetCapturePacket != nullptr;
        case StreamCallback::GetPresentationPosition:
            return rt.EvtAcxStreamGetPresentationPosition != nullptr;
    }
    return false;
}

std::optional<NTSTATUS> PrepareHardware(ACXSTREAM stream) {
    return Tracked(stream,
                   CallStreamCallback(stream, &ACX_STREAM_CALLBACKS::EvtAcxStreamPrepareHardware,
                                      "EvtAcxStreamPrepareHardware"),
                   [](StreamState& state) { state.Prepared = true; });
}

std::optional<NTSTATUS> ReleaseHardware(ACXSTREAM stream) {
    // The audio stack counts the stream released whatever the driver answers.
    Track(stream, [](StreamState& state) { state.Prepared = state.Running = false; });
    return CallStreamCallback(stream, &ACX_STREAM_CALLBACKS::EvtAcxStreamReleaseHardware,
                              "EvtAcxStreamReleaseHardware");
}

std::optional<NTSTATUS> Run(ACXSTREAM stream) {
    return Tracked(stream,
                   CallStreamCallback(stream, &ACX_STREAM_CALLBACKS::EvtAcxStreamRun, "EvtAcxStreamRun"),
                   [](StreamState& state) { state.Running = true; });
}

std::optional<NTSTATUS> Pause(ACXSTREAM stream) {
    // As with release, Running is cleared first, whatever the driver answers.
    Track(stream, [](StreamState& state) { state.Running = false; });
    return CallStreamCallback(stream, &ACX_STREAM_CALLBACKS::EvtAcxStreamPause, "EvtAcxStreamPause");
}

std::optional<NTSTATUS> AssignDrmContentId(ACXSTREAM stream, ULONG contentId, PACXDRMRIGHTS rights) {
    return CallStreamCallback(stream, &ACX_STREAM_CALLBACKS::EvtAcxStreamAssignDrmContentId,
                              "EvtAcxStreamAssignDrmContentId", contentId, rights);
}

std::optional<NTSTATUS> GetHwLatency(ACXSTREAM stream, ULONG* fifoSize, ULONG* delay) {
    // The out pointers pass straight through; on nullopt they stay as the caller set them.
    return CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamGetHwLatency,
                              "EvtAcxStreamGetHwLatency", fifoSize, delay);
}

std::optional<NTSTATUS> AllocateRtPackets(ACXSTREAM stream, ULONG packetCount, ULONG packetSize,
                                          PACX_RTPACKET* packets) {
    std::optional<NTSTATUS> status =
        CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamAllocateRtPackets,
                           "EvtAcxStreamAllocateRtPackets", packetCount, packetSize, packets);
    // Packets are recorded only when the caller gave an out pointer and the driver succeeded. The
    // pointer is read after the call, so it holds what the driver wrote, and the count recorded is
    // the one asked for.
    if (packets != nullptr) {
        Tracked(stream, status, [&](StreamState& state) {
            state.Packets = *packets;
            state.PacketCount = packetCount;
        });
    }
    return status;
}

bool FreeRtPackets(ACXSTREAM stream, PACX_RTPACKET packets, ULONG packetCount) {
    // Returns false when the stack does not hold the stream or the driver has no free callback.
    // The callback's result, if any, is not passed on.
    StreamCall call(stream);
    PFN_ACX_STREAM_FREE_RTPACKETS callback =
        call.Held() ? call.Callbacks<ACX_RT_STREAM_CALLBACKS>().EvtAcxStreamFreeRtPackets : nullptr;
    if (callback == nullptr) {
        return false;
    }
    // The tracked packets are forgotten before the driver frees them, and only when they are the
    // same allocation, so freeing another array leaves the record alone.
    Track(stream, [&](StreamState& state) {
        if (state.Packets == packets) {
            state.Packets = nullptr;
            state.PacketCount = 0;
        }
    });
    CallDriver(PASSIVE_LEVEL, "EvtAcxStreamFreeRtPackets", [&] { callback(stream, packets, packetCount); });
    return true;
}

std::optional<NTSTATUS> SetRenderPacket(ACXSTREAM stream, ULONG packet, ULONG flags, ULONG eosPacketLength) {
    return CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamSetRenderPacket,
                              "EvtAcxStreamSetRenderPacket", packet, flags, eosPacketLength);
}

std::optional<NTSTATUS> GetCurrentPacket(ACXSTREAM stream, ULONG* currentPacket) {
    return CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamGetCurrentPacket,
                              "EvtAcxStreamGetCurrentPacket", currentPacket);
}

std::optional<NTSTATUS> GetCapturePacket(ACXSTREAM stream, ULONG* lastCapturePacket,
                                         ULONGLONG* qpcPacketStart, BOOLEAN* moreData) {
    return CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamGetCapturePacket,
                              "EvtAcxStreamGetCapturePacket", lastCapturePacket, qpcPacketStart, moreData);
}

std::optional<NTSTATUS> GetPresentationPosition(ACXSTREAM stream, ULONGLONG* positionInBlocks,
                                                ULONGLONG* qpcPosition) {
    return CallStreamCallback(stream, &ACX_RT_STREAM_CALLBACKS::EvtAcxStreamGetPresentationPosition,
                              "EvtAcxStreamGetPresentationPosition", positionInBlocks, qpcPosition);
}

void CloseStreamsOfDevice(WDFDEVICE device) {
    // Snapshots the device's held streams under the lock, then works without it, since each step
    // calls the driver.
    std::vector<std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(StateMutex());
        for (const auto& [handle, state] : Registry().Streams) {
            if (state->HeldByStack && state->Device == device) {
                streams.push_back(state);
            }
        }
    }
    for (const std::shared_ptr<StreamState>& state : streams) {
        ACXSTREAM stream = state->Handle;
        bool running = false;
        bool prepared = false;
        PACX_RTPACKET packets = nullptr;
        ULONG packetCount = 0;
        {
            std::lock_guard lock(StateMutex());
            running = state->Running;
            prepared = state->Prepared;
            packets = state->Packets;
            packetCount = state->PacketCount;
        }
        if (running) {
            (void)Pause(stream);
        }
        if (prepared) {
            (void)ReleaseHardware(stream);
        }
        if (packets != nullptr) {
            (void)FreeRtPackets(stream, packets, packetCount);
        }
        (void)DeleteStream(stream);
    }
}

bool SetPacketCompleteListener(ACXSTREAM stream, PacketCompleteListener listener) {
    // An empty listener clears the stream's listener, and the copy is made before taking the lock.
    // Setting works on any registered stream, held or not; false means the stream is unknown.
    auto shared = listener ? std::make_shared<const PacketCompleteListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(StateMutex());
    auto found = Registry().Streams.find(stream);
    if (found == Registry().Streams.end()) {
        return false;
    }
    found->second->Listener = std::move(shared);
    return true;
}

std::optional<NTSTATUS> OfferPinDataFormat(ACXPIN pin, std::span<const uint8_t> descriptor) {
    constexpr const char* call = "EvtAcxPinSetDataFormat";
    // Nullopt covers every case where the driver is not called: a descriptor shorter than a
    // header, an unknown or deleted pin, no set-data-format callback, or a circuit not added to a
    // device.
    if (descriptor.size() < sizeof(KSDATAFORMAT)) {
        return std::nullopt;
    }
    PFN_ACX_PIN_SET_DATAFORMAT setDataFormat = nullptr;
    WDFDEVICE device = nullptr;
    PCV_DRIVER_GLOBALS module = nullptr;
    {
        std::lock_guard lock(StateMutex());
        auto found = Registry().Pins.find(pin);
        if (found == Registry().Pins.end() || found->second->Deleted ||
            found->second->SetDataFormat == nullptr) {
            return std::nullopt;
        }
        auto circuit = Registry().Circuits.find(found->second->Circuit);
        if (circuit == Registry().Circuits.end() || circuit->second->Deleted ||
            circuit->second->AddedTo == nullptr) {
            return std::nullopt;
        }
        setDataFormat = found->second->SetDataFormat;
        device = circuit->second->Device;
        module = circuit->second->Module;
        // The stack's reference keeps the pin handle valid across the driver call, even if the pin
        // is deleted meanwhile.
        ReferenceObject(pin, StackReferenceTag(), __LINE__, __FILE__, call);
    }
    auto format = std::make_shared<Descriptor>();
    format->Bytes.assign(descriptor.begin(), descriptor.end());
    NTSTATUS status = STATUS_SUCCESS;
    {
        // The inner scope deletes the format object before the pin reference is dropped.
        CallFormat formatObject(module, device, format, call);
        status = CallDriver(PASSIVE_LEVEL, call, [&] { return setDataFormat(pin, formatObject.Handle()); });
    }
    IrqlScope passive(PASSIVE_LEVEL);
    DereferenceObject(pin, StackReferenceTag(), __LINE__, __FILE__, call);
    return status;
}

bool SetStreamCreatedHook(WDFDEVICE device, StreamCreatedHook hook) {
    std::shared_ptr<DeviceState> state = DeviceStateOf(device, "cvsim::acx::SetStreamCreatedHook");
    if (state == nullptr) {
        return false;
    }
    // An empty hook clears the device's hook, and a bad device handle gives false.
    auto shared = hook ? std::make_shared<const StreamCreatedHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(StateMutex());
    state->StreamCreated = std::move(shared);
    return true;
}

} // namespace cvsim::acx
