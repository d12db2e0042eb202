// The trace part's shared state: registered providers, which session enables which control GUID,
// and each session's events. One mutex guards all of it; nothing under it calls driver code, and
// a control block is written only under it, so a module that the loader has forgotten is never
// written again.
#pragma once

#include "sim_core.h"

#include "cvsim/trace.h"

#include <map>
#include <mutex>
#include <tuple>

namespace cvsim::trace {

struct Session::State {
    TRACEHANDLE Handle = 0;
    Classifier OwnClassifier;
    size_t Capacity = 0;
    uint64_t NextSequence = 0;
    std::vector<TraceEvent> Events;
    SessionCounters Counters;
};

namespace detail {

struct Provider {
    PCV_DRIVER_GLOBALS Module = nullptr;
    GUID ControlGuid{};
    PCV_WPP_CONTROL_BLOCK Control = nullptr;
};

struct Enablement {
    std::shared_ptr<Session::State> Owner;
    ULONG Flags = 0;
    UCHAR Level = 0;
};

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::tie(a.Data1, a.Data2, a.Data3) < std::tie(b.Data1, b.Data2, b.Data3) ||
               (std::tie(a.Data1, a.Data2, a.Data3) == std::tie(b.Data1, b.Data2, b.Data3) &&
                __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) < 0);
    }
};

struct Registry {
    std::mutex Mutex;
    std::vector<Provider> Providers;
    std::map<GUID, Enablement, GuidLess> Enabled; // by control GUID
    // Every live session by handle, so that a message sent under a handle that no longer listens
    // to its provider is still counted (and numbered) by the session it names.
    std::map<TRACEHANDLE, Session::State*> Live;
    TRACEHANDLE LastHandle = 0;
    Classifier DefaultClassifier;
};

Registry& GetRegistry();

// Registry mutex held. Publishes the enable state to a provider's control block: Flags and Level
// before Logger on enable, Logger first on disable, so a driver that sees a logger sees its mask.
void WriteControlBlock(const Provider& provider, const Enablement* enablement);

} // namespace detail
} // namespace cvsim::trace
