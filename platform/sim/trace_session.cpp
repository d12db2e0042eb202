// Trace sessions: enabling and disabling providers, and reading what arrived.
#include "trace_registry.h"

namespace cvsim::trace {

using detail::GetRegistry;

namespace {

// Registry mutex held.
void PublishToProviders(detail::Registry& registry, const GUID& controlGuid,
                        const detail::Enablement* enablement) {
    // Several modules can share one control GUID, so every one of them gets the write.
    for (const detail::Provider& provider : registry.Providers) {
        if (IsEqualGUID(provider.ControlGuid, controlGuid)) {
            detail::WriteControlBlock(provider, enablement);
        }
    }
}

// Registry mutex held.
void DisableAll(detail::Registry& registry, const std::shared_ptr<Session::State>& state) {
    // erase returns the next iterator, so every GUID this session enabled is removed in one pass.
    for (auto it = registry.Enabled.begin(); it != registry.Enabled.end();) {
        if (it->second.Owner == state) {
            PublishToProviders(registry, it->first, nullptr);
            it = registry.Enabled.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// Handles start at 1 and only increase, so 0, which WmiTraceMessageVa treats as no session, is
// never given out. Live holds a raw pointer that the destructor removes.
Session::Session(Classifier classifier, size_t capacity) : state_(std::make_shared<State>()) {
    state_->OwnClassifier = std::move(classifier);
    state_->Capacity = capacity;
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    state_->Handle = ++registry.LastHandle;
    registry.Live[state_->Handle] = state_.get();
}

Session::~Session() {
    // A moved-from session has a null state_ and owns nothing to release.
    if (!state_) {
        return;
    }
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    DisableAll(registry, state_);
    registry.Live.erase(state_->Handle);
}

// The defaulted move leaves other.state_ null, so other's destructor does nothing.
Session::Session(Session&& other) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The session being overwritten gives up its enablements and its Live entry first, just as
        // in the destructor.
        if (state_) {
            detail::Registry& registry = GetRegistry();
            std::lock_guard lock(registry.Mutex);
            DisableAll(registry, state_);
            registry.Live.erase(state_->Handle);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

bool Session::Enable(const GUID& controlGuid, ULONG flags, UCHAR level) {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    // try_emplace adds an empty entry when the GUID is not enabled. A GUID held by another session
    // is refused, while this session enabling it again replaces its flags and level.
    auto [it, inserted] = registry.Enabled.try_emplace(controlGuid);
    if (!inserted && it->second.Owner != state_) {
        return false;
    }
    it->second = detail::Enablement{state_, flags, level};
    PublishToProviders(registry, controlGuid, &it->second);
    return true;
}

void Session::Disable(const GUID& controlGuid) {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    auto it = registry.Enabled.find(controlGuid);
    // Disabling a GUID that is not enabled, or that another session holds, does nothing.
    if (it == registry.Enabled.end() || it->second.Owner != state_) {
        return;
    }
    PublishToProviders(registry, controlGuid, nullptr);
    registry.Enabled.erase(it);
}

TRACEHANDLE Session::Handle() const {
    return state_->Handle;
}

// Returns a copy taken under the mutex, so messages arriving meanwhile cannot change it.
std::vector<TraceEvent> Session::Events() const {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    return state_->Events;
}

std::vector<TraceEvent> Session::TakeEvents() {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    // The session keeps a list as large as the one it hands over, so that events arriving after a
    // take are not stored through a growing list every time (a simulation takes after every step).
    if (state_->Events.empty()) {
        return {};
    }
    std::vector<TraceEvent> taken;
    // Reserving before the swap leaves the session an empty list with the old capacity. For
    // example, 100 events in room for 128 are handed over, and the session keeps room for 128.
    taken.reserve(state_->Events.capacity());
    taken.swap(state_->Events);
    return taken;
}

SessionCounters Session::Counters() const {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    return state_->Counters;
}

bool Session::WriteFile(const std::string& path, std::string* error) const {
    TraceFile file;
    // Events and counters are copied under the mutex, and the file is written after it is
    // released, so the file's I/O never holds up WmiTraceMessageVa.
    file.Frequency = PerformanceFrequency();
    {
        detail::Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        file.Events = state_->Events;
        file.Counters = state_->Counters;
    }
    return WriteTraceFile(path, file, error);
}

} // namespace cvsim::trace
