// Private plumbing shared by the core's own files: the per-module bookkeeping, per-thread state,
// the clock and timer scheduler, and the routines the loader and the tables share. The other
// simulation parts use sim_core.h only.
#pragma once

#include "sim_core.h"

#include "cvsim/system.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace cvsim {

// ---- Per-thread state ----

struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    struct HeldSpinLock {
        PKSPIN_LOCK Lock;
        KIRQL PreviousIrql;
    };
    std::vector<HeldSpinLock> SpinLocks;
    std::vector<const void*> Mutexes;     // kernel mutexes owned, once each however deep the recursion
    std::vector<WDFTIMER> TimerCallbacks; // timers whose callback runs on this thread, innermost last
    // KeSetEvent(Wait = TRUE) ran: the next kernel call must be a wait (the IRQL to return to then).
    bool WaitMustFollow = false;
    KIRQL IrqlBeforeSetEvent = PASSIVE_LEVEL;
    int ExtendedStatesSaved = 0; // KeSaveExtendedProcessorState not yet restored
};
ThreadState& ThisThread();

// ---- Lock order ----

// The order in which locks were seen taken while others were held, over every thread: an edge
// held -> acquired. An acquisition that would close a cycle is reported at once, the first time
// two threads could deadlock, without needing them to. Call before the lock is taken.
void CheckLockOrder(const void* lock, const char* kind, const char* call);
// A lock (re)initialised at this address is a new lock: what was learnt about the address goes.
void ForgetLock(const void* lock);
void ResetLockOrder();

// ---- Deferred passive work ----

// Work the framework must do at PASSIVE_LEVEL but was asked for above it (the cleanup of a
// passive-level object deleted at DISPATCH_LEVEL). It runs in order on the system's passive
// worker: the thread that fires timers, once the callback returned (the advancing thread in virtual
// time), and before a module unloads.
void DeferToPassive(std::function<void()> work);
void RunDeferredPassiveWork();

// ---- Modules ----

struct PoolBlock {
    ULONG Tag = 0;
    size_t Size = 0;
    bool Framework = false; // a context the framework allocated, not the driver's own pool
    uint64_t Sequence = 0;
    bool GuardAtStart = false; // the special pool's guard page lies in front of the block
};

class ModuleState {
public:
    static constexpr uint64_t LiveMagic = 0x4356'4d4f'444c'4956ULL;
    std::atomic<uint64_t> Magic{LiveMagic};

    mutable std::mutex LedgerMutex;
    std::map<const void*, PoolBlock> Pool;
    std::set<PMDL> Mdls;
    uint64_t PoolAllocations = 0;
    uint64_t PoolSequence = 0;

    // Loader bookkeeping (touched only by the thread driving the module).
    void* SharedObject = nullptr;
    CV_MODULE_ENTRY* Entry = nullptr;
    DRIVER_OBJECT DriverObject{};
    std::u16string DriverName;
    std::u16string RegistryPathText;
    UNICODE_STRING RegistryPath{};
    CV_SYSTEM_BINDING Binding{};
    std::atomic<WDFDEVICE> Device{nullptr};
    bool Prepared = false;
    // Failed (or surprise-removed): no prepare or release until the device is removed.
    bool Failed = false;
    bool Loaded = false;
};

ModuleState& StateOf(PCV_DRIVER_GLOBALS module);

// The framework's own allocations (object contexts) for a module: zero-filled, 16-byte aligned,
// charged to the ledger under the driver pool tag.
void* FrameworkAllocate(PCV_DRIVER_GLOBALS module, size_t size);
void FrameworkFree(PCV_DRIVER_GLOBALS module, void* memory);
// Called by the loader after unload: leaks are reported and the memory reclaimed.
void CheckLedgerAtUnload(PCV_DRIVER_GLOBALS module);
void ResetPool();

// Number of framework objects of the module that are not yet destroyed.
size_t LiveObjectCount(PCV_DRIVER_GLOBALS module);
// Objects still alive: kind names, for the unload report.
std::string DescribeLiveObjects(PCV_DRIVER_GLOBALS module);

// ---- Tables ----

// The routines behind the tables, with the calling module's globals first.
#define CV_SIM_DECLARE_ROUTINE(Ret, Name, Params, Args) Ret Name CV_IMPORT_PARAMS Params;
namespace kernel {
CV_KERNEL_FUNCTION_LIST(CV_SIM_DECLARE_ROUTINE)
}
namespace wdf {
CV_WDF_FUNCTION_LIST(CV_SIM_DECLARE_ROUTINE)
}

const CV_KERNEL_FUNCTIONS* KernelTable();
const CV_WDF_FUNCTIONS* WdfTable();

// ---- Waiting ----

// A wait on simulated kernel objects polls a predicate, woken whenever any of them changes state.
// Gives up after the watchdog with a deadlock report (returns false then). A zero timeout polls
// once; a null timeout waits without limit.
bool WaitUntil(const std::function<bool()>& ready, const char* call,
               std::optional<std::chrono::nanoseconds> timeout);
void NotifyWaiters();
std::chrono::milliseconds WatchdogTimeout();

// ---- Verifier and faults ----

void ResetVerifier();
void ResetFaults();
void ResetProcessorFeatures();
// What ExIsProcessorFeaturePresent answers (the host processor less the withheld features).
bool ProcessorFeatureReported(ULONG feature);

// ---- Clock and timers ----

void ResetClock(); // virtual time, 10 MHz, counter 0, no timers pending, no history
void StopRealTimeThread();
// Returns once every timer firing has dropped its reference on its timer (real time: the timer
// thread may still be finishing a callback that a stop with wait has already seen end).
void WaitUntilNoFiringHoldsATimer();

// Converts a relative due time in 100 ns units to counter units, rounding up so that a timer never
// fires before the time it asked for. Split at whole seconds so that nothing overflows.
LONGLONG HundredNsToCounts(ULONGLONG hundredNs, ULONGLONG frequency);
// The counter value in 100 ns units (the simulation's system time), rounded down.
LONGLONG HundredNsFromCounts(LONGLONG counts);

// A framework timer. Its scheduling state is guarded by the scheduler's mutex.
struct TimerPayload : ObjectPayload {
    WDF_TIMER_CONFIG Config{};
    WDFTIMER Handle = nullptr;
    bool Registered = false;
    bool Pending = false;
    bool Deleted = false;
    LONGLONG Due = 0;        // counter value it fires at, lateness included
    LONGLONG NominalDue = 0; // counter value it asked for
    uint64_t Sequence = 0;   // start order, to break ties between equal due times
    uint64_t Firings = 0;
    int Running = 0;                     // callbacks in progress
    bool StopWaiting = false;            // a stop with wait is in progress: starts are dropped
    bool StartAborted = false;           // a start was dropped during that stop
    KIRQL CallbackIrql = DISPATCH_LEVEL; // PASSIVE_LEVEL for a timer of a passive execution level

    void OnDelete(WDFOBJECT handle) override;
    ~TimerPayload() override;
};

// Scheduler operations behind WdfTimerStart / WdfTimerStop and timer deletion.
void RegisterTimer(TimerPayload* timer);
void UnregisterTimer(TimerPayload* timer);
// Arms the timer; TRUE when it was already armed. As in the framework, a start during a stop with
// wait is dropped (FALSE, and the stop then returns TRUE), and a start of a timer being deleted is
// a verifier report.
BOOLEAN StartTimer(TimerPayload* timer, LONGLONG dueTime, const char* call);
// Cancels a pending expiry; TRUE when one was pending. With wait, also waits until no callback
// runs, and the timer is disarmed when it returns: a callback's re-arm meanwhile is dropped. Two
// stops with wait at once are a verifier report.
BOOLEAN StopTimer(TimerPayload* timer, bool wait, const char* call);
// True while the calling thread is inside timer's callback.
bool InOwnCallback(WDFTIMER timer);

// A reference that fails quietly on an object already on its way out (no verifier report).
bool TryReferenceObject(WDFOBJECT handle);

// True for an object whose callbacks must run at PASSIVE_LEVEL: its attributes asked for
// WdfExecutionLevelPassive, or inherited it from its parent.
bool IsPassiveLevelObject(WDFOBJECT handle);

// ---- Unloading ----

// Deletes a framework object on the system's behalf (no check that the driver may delete it).
void DeleteObjectAsSystem(WDFOBJECT handle, const char* call);

} // namespace cvsim
