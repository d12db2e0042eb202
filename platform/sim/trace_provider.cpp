// Trace providers: registration by the driver's WPP_INIT_TRACING, removal by its WPP_CLEANUP (both
// reach here through the trace preprocessor stand-in), and the loader forgetting a module that went
// away.
#include "trace_registry.h"

#include "cvsim/system.h"

#include <algorithm>

namespace cvsim::trace {
namespace detail {

Registry& GetRegistry() {
    // Never destroyed, so that a session or module that outlives static destruction at exit still
    // finds it.
    static Registry* registry = new Registry;
    return *registry;
}

void WriteControlBlock(const Provider& provider, const Enablement* enablement) {
    PCV_WPP_CONTROL_BLOCK block = provider.Control;
    if (enablement != nullptr) {
        __atomic_store_n(&block->Flags, enablement->Flags, __ATOMIC_RELAXED);
        __atomic_store_n(&block->Level, enablement->Level, __ATOMIC_RELAXED);
        __atomic_store_n(&block->Logger, enablement->Owner->Handle, __ATOMIC_RELEASE);
    } else {
        // Logger is cleared first, with release. A driver that still sends under the old handle
        // gets STATUS_INVALID_HANDLE from WmiTraceMessageVa, and the named session counts the
        // message as LostAfterDisable.
        __atomic_store_n(&block->Logger, TRACEHANDLE{0}, __ATOMIC_RELEASE);
        __atomic_store_n(&block->Flags, ULONG{0}, __ATOMIC_RELAXED);
        __atomic_store_n(&block->Level, UCHAR{0}, __ATOMIC_RELAXED);
    }
}

} // namespace detail

using detail::GetRegistry;

// Null arguments, a driver object not belonging to the module, and a second registration by the
// same module are each a verifier violation and register nothing.
VOID RegisterProvider(PCV_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject, LPCGUID ControlGuid,
                      PCV_WPP_CONTROL_BLOCK Control) {
    if (ControlGuid == nullptr || Control == nullptr) {
        VerifierViolation(rules::InvalidParameter, "WPP_INIT_TRACING", "control GUID %p, control block %p",
                          static_cast<const void*>(ControlGuid), static_cast<void*>(Control));
        return;
    }
    // The driver object is compared only when the module's globals have one recorded.
    if (Globals->DriverObject != nullptr && DriverObject != Globals->DriverObject) {
        VerifierViolation(rules::InvalidParameter, "WPP_INIT_TRACING",
                          "driver object %p is not the module's (%p)", static_cast<void*>(DriverObject),
                          static_cast<void*>(Globals->DriverObject));
        return;
    }
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    // One provider per module is allowed, because WmiTraceMessageVa and UnregisterProvider find a
    // provider by its module.
    for (const detail::Provider& provider : registry.Providers) {
        if (provider.Module == Globals) {
            VerifierViolation("trace provider registered twice", "WPP_INIT_TRACING", "module %s",
                              Globals->ModuleName.c_str());
            return;
        }
    }
    detail::Provider provider{Globals, *ControlGuid, Control};
    auto enabled = registry.Enabled.find(*ControlGuid);
    // Writes the current enable state before the provider is listed. A provider registered after a
    // session enabled its GUID therefore starts out enabled.
    detail::WriteControlBlock(provider, enabled == registry.Enabled.end() ? nullptr : &enabled->second);
    registry.Providers.push_back(provider);
}

// Clears the control block so the driver stops sending, then drops the registration. The provider
// is matched by module, and DriverObject is ignored.
VOID UnregisterProvider(PCV_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    auto it = std::find_if(registry.Providers.begin(), registry.Providers.end(),
                           [&](const detail::Provider& p) { return p.Module == Globals; });
    if (it == registry.Providers.end()) {
        return; // cleaning up without a registration is harmless, as on the platform
    }
    detail::WriteControlBlock(*it, nullptr);
    registry.Providers.erase(it);
}

// Unlike UnregisterProvider, this writes nothing to the module. Enabled entries are keyed by GUID
// and stay, so a later registration of the same GUID picks them up.
void ForgetModule(PCV_DRIVER_GLOBALS Globals) {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    // The module's memory may be gone: its control block is not touched.
    std::erase_if(registry.Providers, [&](const detail::Provider& p) { return p.Module == Globals; });
}

// Several modules may register the same control GUID. Any one of them is enough for true.
bool IsProviderRegistered(const GUID& controlGuid) {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    return std::any_of(registry.Providers.begin(), registry.Providers.end(),
                       [&](const detail::Provider& p) { return IsEqualGUID(p.ControlGuid, controlGuid); });
}

size_t RegisteredProviderCount() {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    return registry.Providers.size();
}

// WmiTraceMessageVa uses this classifier for any session constructed without its own. Replacing it
// affects only later messages.
void SetDefaultClassifier(Classifier classifier) {
    detail::Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    registry.DefaultClassifier = std::move(classifier);
}

} // namespace cvsim::trace
