// The trace-message routine: an event arrives from a driver's provider and is kept by the session
// that enabled it, if that session still wants it.
#include "trace_registry.h"

#include <algorithm>
#include <atomic>

namespace cvsim::trace {

namespace {

// A message larger than this is refused, as the platform refuses one that does not fit a buffer.
constexpr size_t MaxMessageItems = 64;
constexpr size_t MaxMessageBytes = 64 * 1024;

uint32_t CurrentThreadId() {
    static std::atomic<uint32_t> lastId{0};
    thread_local uint32_t id = ++lastId;
    return id;
}

// Reads (pointer, length) items up to the closing null pointer. False when the message is too
// large; the remaining items are then not read.
bool ReadItems(va_list args, std::vector<TraceValue>* values) {
    // Counted first, so that the values take one allocation.
    va_list counting;
    va_copy(counting, args);
    size_t items = 0;
    while (items <= MaxMessageItems && va_arg(counting, const void*) != nullptr) {
        (void)va_arg(counting, size_t);
        ++items;
    }
    va_end(counting);
    values->reserve(std::min(items, MaxMessageItems));
    size_t bytes = 0;
    for (;;) {
        const void* data = va_arg(args, const void*);
        if (data == nullptr) {
            return true;
        }
        size_t length = va_arg(args, size_t);
        if (values->size() == MaxMessageItems || length > MaxMessageBytes - bytes) {
            return false;
        }
        bytes += length;
        const auto* first = static_cast<const uint8_t*>(data);
        values->push_back(TraceValue{TraceBytes(first, first + length)});
    }
}

// Registry mutex held. A message that asked for a sequence number takes one whether it is kept or
// lost, so gaps in a session's numbers are exactly its lost messages. 0 when it did not ask.
uint64_t TakeSequence(Session::State& session, ULONG messageFlags) {
    return (messageFlags & TRACE_MESSAGE_SEQUENCE) != 0 ? ++session.NextSequence : 0;
}

} // namespace

NTSTATUS WmiTraceMessageVa(PCV_DRIVER_GLOBALS Globals, TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                           LPCGUID MessageGuid, USHORT MessageNumber, va_list Args) {
    CheckModule(Globals, "WmiTraceMessageVa");
    TraceEvent event;
    event.MessageFlags = MessageFlags;
    event.Number = MessageNumber;
    if ((MessageFlags & TRACE_MESSAGE_GUID) != 0 && MessageGuid != nullptr) {
        event.MessageGuid = *MessageGuid;
    }
    if ((MessageFlags & TRACE_MESSAGE_TIMESTAMP) != 0) {
        event.TimeStamp = PerformanceCounter();
    }
    if ((MessageFlags & TRACE_MESSAGE_SYSTEMINFO) != 0) {
        event.ThreadId = CurrentThreadId();
        event.Irql = CurrentIrql();
    }
    va_list args;
    va_copy(args, Args);
    bool fits = ReadItems(args, &event.Values);
    va_end(args);

    detail::Registry& registry = detail::GetRegistry();
    std::lock_guard lock(registry.Mutex);
    auto provider = std::find_if(registry.Providers.begin(), registry.Providers.end(),
                                 [&](const detail::Provider& p) { return p.Module == Globals; });
    if (provider == registry.Providers.end()) {
        return STATUS_INVALID_HANDLE; // tracing stopped: nobody can receive it
    }
    auto enabled = registry.Enabled.find(provider->ControlGuid);
    if (enabled == registry.Enabled.end() || enabled->second.Owner->Handle != LoggerHandle ||
        LoggerHandle == 0) {
        // The driver read the handle before the session stopped listening: the session it names,
        // if it still exists, counts the message as lost.
        auto named = registry.Live.find(LoggerHandle);
        if (LoggerHandle != 0 && named != registry.Live.end()) {
            TakeSequence(*named->second, MessageFlags);
            ++named->second->Counters.LostAfterDisable;
        }
        return STATUS_INVALID_HANDLE;
    }
    Session::State& session = *enabled->second.Owner;
    if (!fits) {
        TakeSequence(session, MessageFlags);
        ++session.Counters.LostTooLarge;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (session.Events.size() >= session.Capacity) {
        TakeSequence(session, MessageFlags);
        ++session.Counters.LostBufferFull;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const Classifier& classifier = session.OwnClassifier ? session.OwnClassifier : registry.DefaultClassifier;
    if (classifier) {
        if (std::optional<EventClass> known = classifier(event.MessageGuid, event.Number)) {
            event.Level = known->Level;
            event.Flag = known->Flag;
            if ((known->Flag & enabled->second.Flags) == 0 || known->Level > enabled->second.Level) {
                ++session.Counters.FilteredOut;
                return STATUS_SUCCESS;
            }
        }
    }
    event.ProviderGuid = provider->ControlGuid;
    event.Sequence = TakeSequence(session, MessageFlags);
    ++session.Counters.Kept;
    session.Events.push_back(std::move(event));
    return STATUS_SUCCESS;
}

} // namespace cvsim::trace
