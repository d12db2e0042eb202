// The core of the simulated system as the other simulation parts see it: the module record behind
// PCV_DRIVER_GLOBALS, the framework object model (handles, parents, payloads, contexts,
// references, delete), per-thread IRQL and calls into driver code, the verifier, fault injection
// and the performance counter.
//
// Everything here is system-side code: it may block, allocate and use the standard library, but it
// never runs a driver callback while holding one of its own locks, because the driver may call
// straight back into the system from that callback.
#pragma once

#include "sim_parts.h"
#include "cvsim/irql.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvsim {

class ModuleState; // the core's private per-module bookkeeping (pool ledger, MDLs, bindings)

// Per-module or per-object state that another simulation part attaches. Owned by the record it is
// attached to and destroyed with it.
class ObjectPayload {
public:
    virtual ~ObjectPayload() = default;
    // Called once when the object is deleted (WdfObjectDelete on it or on an ancestor), before the
    // driver's cleanup callback of this object and after those of its children. The object is
    // still valid; its memory goes only when the last reference is dropped.
    virtual void OnDelete(WDFOBJECT /*handle*/) {}
};

} // namespace cvsim

// The record a module's PCV_DRIVER_GLOBALS points at: one per loaded driver module, from binding
// to unload. Fields written by the loader before the module entry runs are constant afterwards.
struct _CV_DRIVER_GLOBALS {
    std::string ModuleName;                           // the module's file stem, or the name given at load
    std::atomic<ULONG> DriverPoolTag{0};              // from WDF_DRIVER_CONFIG once WdfDriverCreate ran
    std::atomic<WDFDRIVER> Driver{nullptr};           // once WdfDriverCreate ran
    PDRIVER_OBJECT DriverObject = nullptr;            // created by the loader
    bool OlderAcx = false;                            // bind the Acx table of a release without MaxStreams
    bool Acx10Unavailable = false;                    // AcxDriverIsVersionAvailable(1.0) answers FALSE
    std::unique_ptr<cvsim::ObjectPayload> AcxState;   // owned by the audio class extension part
    std::unique_ptr<cvsim::ObjectPayload> TraceState; // owned by the trace part
    cvsim::ModuleState* Core = nullptr;               // owned by the core
};

// The device-init record handed to EvtDriverDeviceAdd. Consumed by a successful WdfDeviceCreate;
// the loader frees it otherwise.
struct WDFDEVICE_INIT {
    PCV_DRIVER_GLOBALS Module = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPowerCallbacks{};
    bool PnpPowerCallbacksSet = false;
    bool Consumed = false;
    // Set by AcxDeviceInitInitialize; moved into DevicePayload::AcxState by WdfDeviceCreate.
    std::unique_ptr<cvsim::ObjectPayload> AcxState;
};

namespace cvsim {

// ---- Modules ----

// Validates a globals pointer handed to a table routine; an unknown module is a verifier
// violation naming the call. Returns the argument.
PCV_DRIVER_GLOBALS CheckModule(PCV_DRIVER_GLOBALS module, const char* call);

// ---- Objects ----

enum class ObjectKind : uint32_t {
    Driver,
    Device,
    Timer,
    Circuit,
    Pin,
    Stream,
    DataFormat,
    DataFormatList,
    ObjectBag,
    Memory,
    Other, // kinds added by other parts may use values from FirstExtension on
    FirstExtension = 100,
};
const char* KindName(ObjectKind kind);

// Payloads of the core's own kinds that other parts read or extend.
struct DriverPayload : ObjectPayload {
    WDF_DRIVER_CONFIG Config{};
    std::unique_ptr<ObjectPayload> AcxState; // set by AcxDriverInitialize
};

struct DevicePayload : ObjectPayload {
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPowerCallbacks{};
    std::unique_ptr<ObjectPayload> AcxState; // moved from WDFDEVICE_INIT
};

struct ObjectCreateParams {
    PCV_DRIVER_GLOBALS Module = nullptr;
    ObjectKind Kind = ObjectKind::Other;
    const WDF_OBJECT_ATTRIBUTES* Attributes = nullptr; // may be null (WDF_NO_OBJECT_ATTRIBUTES)
    WDFOBJECT DefaultParent = nullptr;                 // used when Attributes names no parent
    std::unique_ptr<ObjectPayload> Payload;            // may be null
    const char* Call = "";                             // the platform routine, for reports
    bool PassiveDispose = false; // cleanup and destroy at PASSIVE_LEVEL whatever the attributes say
};

// Creates a framework object: context zero-filled by the attributes' context type (charged to the
// module's ledger under its driver pool tag), cleanup and destroy callbacks recorded, one creation
// reference owned by the parent (the child holds none on the parent). The object is a child of
// Attributes->ParentObject if set, else of DefaultParent (null only for the driver object). Infallible apart
// from driver errors (bad attributes, dead parent), which are verifier violations; fault injection is the
// caller's job.
WDFOBJECT CreateObject(ObjectCreateParams params);

// Validation: a handle that was deleted and destroyed, never existed, or is of another kind than
// expected is a verifier violation naming the call. A deleted object that is still referenced is
// valid (its context stays readable).
void CheckObject(WDFOBJECT handle, const char* call);
void CheckObject(WDFOBJECT handle, ObjectKind expected, const char* call);
bool IsObjectAlive(WDFOBJECT handle);   // no report; true until destroyed
bool IsObjectDeleted(WDFOBJECT handle); // WdfObjectDelete ran on it or an ancestor

ObjectKind KindOf(WDFOBJECT handle, const char* call);
PCV_DRIVER_GLOBALS ModuleOf(WDFOBJECT handle, const char* call);
WDFOBJECT ParentOf(WDFOBJECT handle, const char* call);
std::vector<WDFOBJECT> ChildrenOf(WDFOBJECT handle, const char* call);

// The payload given at creation (null if none). Checks the handle and its kind.
ObjectPayload* PayloadOf(WDFOBJECT handle, ObjectKind expected, const char* call);
template <class T> T* PayloadAs(WDFOBJECT handle, ObjectKind expected, const char* call) {
    return static_cast<T*>(PayloadOf(handle, expected, call));
}

// The object's context of that type, or null if it has none of that type.
void* ContextOf(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, const char* call);

// Moves the object (and its creation reference) under another parent, e.g. a circuit added to
// its device.
void SetParent(WDFOBJECT handle, WDFOBJECT newParent, const char* call);

// References as WdfObjectReferenceActual / WdfObjectDereferenceActual take them. Dropping the last
// reference of a deleted object destroys it on the calling thread (destroy callback, payload,
// context), or on the passive worker for a passive-dispose object dropped above PASSIVE_LEVEL.
void ReferenceObject(WDFOBJECT handle, const void* tag, long line, const char* file, const char* call);
void DereferenceObject(WDFOBJECT handle, const void* tag, long line, const char* file, const char* call);

// The framework's own delete (a class extension or the system deleting an object): payload
// OnDelete hooks and cleanup callbacks of the whole subtree, children before their parent, then
// the creation references are dropped. An object already deleted but still referenced is left
// alone.
void DeleteObject(WDFOBJECT handle, const char* call);
// WdfObjectDelete from the driver: the same, and a second delete of the same object by the driver
// is a verifier report (the framework asserts on it).
void DeleteObjectAsDriver(WDFOBJECT handle, const char* call);

// ---- Device PnP hooks ----

// The audio class extension runs its circuits' callbacks around the device's own PnP callbacks.
// Each hook is optional; the core calls them at PASSIVE_LEVEL on the thread driving the device.
struct DevicePnpHooks {
    // After EvtDevicePrepareHardware succeeded (circuits: prepare hardware, power up). A failure
    // fails the prepare step as a whole.
    std::function<NTSTATUS(WDFDEVICE)> AfterPrepareHardware;
    // Before EvtDeviceReleaseHardware (circuits: power down, release hardware).
    std::function<void(WDFDEVICE)> BeforeReleaseHardware;
    // When the device is about to be removed, before its hardware is released (the audio stack
    // closes every stream it still holds on the device).
    std::function<void(WDFDEVICE)> BeforeRemoval;
};
void SetDevicePnpHooks(DevicePnpHooks hooks);

// ---- IRQL and calls into the driver ----

// CurrentIrql, IrqlScope and RunAtIrql come from cvsim/irql.h.

// Marks the calling thread as running a driver callback at irql. On exit the verifier checks the
// callback came back at the IRQL it was called at, released every spin lock and mutex it took,
// restored every extended state it saved and did not leave a KeSetEvent waiting for its wait; a
// DISPATCH_LEVEL callback is timed.
class DriverCallScope {
public:
    DriverCallScope(KIRQL irql, const char* callbackName);
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    IrqlScope irql_;
    const char* name_;
    KIRQL level_;
    int spinLocksAtEntry_;
    size_t mutexesAtEntry_;
    std::chrono::steady_clock::time_point start_; // DISPATCH_LEVEL callbacks only
    std::chrono::nanoseconds cpuStart_{};         // only when cpuTimed_: the most it can have been
    bool cpuTimed_ = false;
    int extendedStatesAtEntry_;
};

// The calling thread's processor time so far.
std::chrono::nanoseconds ThreadCpuTime();

// Whether this DISPATCH_LEVEL callback should also read the thread's processor time: always in
// fatal mode, else one callback in DpcTimes::CpuSampleEvery per thread. That read is a system call
// (the thread CPU clock has no vDSO path); the wall-clock read is not.
bool ShouldTimeDpcOnProcessor();

// Records how long a DISPATCH_LEVEL callback ran (see cvsim::DpcTimes); cpuTime is negative when
// it was not measured. A violation when the processor time is over the limit in fatal mode.
void RecordDpcTime(const char* callbackName, std::chrono::nanoseconds time, std::chrono::nanoseconds cpuTime);

// Calls a driver callback at PASSIVE_LEVEL or DISPATCH_LEVEL on the calling thread.
template <class F> decltype(auto) CallDriver(KIRQL irql, const char* callbackName, F&& callback) {
    DriverCallScope scope(irql, callbackName);
    return std::forward<F>(callback)();
}

// Spin locks the calling thread holds (for checks by other parts).
int SpinLocksHeld();

// ---- Verifier ----

// Reports a broken platform rule: "CV VERIFIER: <rule>: <call>: <details>" on stderr and abort,
// unless a test installed a recording handler (then the call returns and the caller carries on as
// safely as it can).
void VerifierViolation(const char* rule, const char* call, const char* detailsFormat, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Fault injection ----

// Every fallible platform operation asks first, under its platform routine's name
// ("ExAllocatePool2", "WdfDeviceCreate", "AcxCircuitCreate", ...). True = fail now with *status.
bool ShouldFail(const char* operation, NTSTATUS* status);

// ---- Clock ----

LONGLONG PerformanceCounter();
LONGLONG PerformanceFrequency();

} // namespace cvsim
