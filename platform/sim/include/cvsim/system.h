// The simulated system as the host and the tests drive it: loading driver modules and driving
// their device through PnP, the clock and its timers, fault injection, the verifier and the
// per-module ledgers.
//
// One System exists at a time; constructing it starts from a clean slate (virtual time at 0,
// 10 MHz, no faults, no modules) and destroying it unloads whatever is still loaded.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "cvsim/irql.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvsim {

// A loaded module. Valid from Load until Unload.
using ModuleHandle = PCV_DRIVER_GLOBALS;

// ---- Verifier ----

namespace rules {
inline constexpr const char* WaitAtDispatch = "wait at DISPATCH_LEVEL";
inline constexpr const char* MutexUnderSpinLock = "mutex acquired while a spin lock is held";
inline constexpr const char* MutexNotOwner = "mutex released by a thread that does not own it";
inline constexpr const char* SpinLockRecursion = "spin lock acquired twice";
inline constexpr const char* SpinLockWrongIrql = "spin lock released at the wrong IRQL";
inline constexpr const char* SpinLockNotOwner = "spin lock released by a thread that does not hold it";
inline constexpr const char* IrqlTooHigh = "called above the allowed IRQL";
inline constexpr const char* PoolDoubleFree = "pool freed twice";
inline constexpr const char* PoolWrongTag = "pool freed with a wrong tag";
inline constexpr const char* PoolUnknown = "pool address not allocated";
inline constexpr const char* PoolLeak = "pool left allocated at unload";
inline constexpr const char* MdlLeak = "MDL left at unload";
inline constexpr const char* MdlUnknown = "MDL not allocated";
inline constexpr const char* ObjectLeak = "object left at unload";
inline constexpr const char* DeletedHandle = "deleted handle used";
inline constexpr const char* UnknownHandle = "unknown handle";
inline constexpr const char* WrongHandleKind = "handle of the wrong kind";
inline constexpr const char* ReferenceUnderflow = "reference count below zero";
inline constexpr const char* TimerStopFromCallback = "timer stopped with wait from its own callback";
inline constexpr const char* TimerStopAbovePassive = "timer stopped with wait above PASSIVE_LEVEL";
inline constexpr const char* AbsoluteDueTime = "high-resolution timer started with an absolute due time";
inline constexpr const char* CallbackIrql = "callback returned at another IRQL";
inline constexpr const char* CallbackSpinLock = "callback returned holding a spin lock";
inline constexpr const char* CallbackMutex = "callback returned holding a mutex";
inline constexpr const char* LockOrder = "lock order inversion";
inline constexpr const char* DpcTimeLimit = "DISPATCH_LEVEL callback over its time limit";
inline constexpr const char* PoolOverrun = "pool written beyond its end";
inline constexpr const char* PoolUnderrun = "pool written before its start";
inline constexpr const char* PoolUseAfterFree = "pool used after free";
inline constexpr const char* ObjectDeletedTwice = "object deleted twice";
inline constexpr const char* TimerStopConcurrent =
    "timer stopped with wait while another stop with wait runs";
inline constexpr const char* TimerStartWhileRunningDown = "timer started while it is being deleted";
inline constexpr const char* TimerDeletedInOwnCallback = "passive-level timer deleted from its own callback";
inline constexpr const char* PagedCodeAtHighIrql = "pageable code above APC_LEVEL";
inline constexpr const char* SetEventWaitWithoutWait = "KeSetEvent with Wait TRUE not followed by a wait";
inline constexpr const char* Deadlock = "wait never ends";
inline constexpr const char* Assertion = "assertion";
inline constexpr const char* InvalidParameter = "invalid parameter";
inline constexpr const char* UnknownModule = "unknown module";
inline constexpr const char* ExtendedStateOrder = "extended state restored out of order";
inline constexpr const char* CallbackExtendedState = "callback returned inside a saved extended state";
inline constexpr const char* PnpCallbackNotSupported =
    "prepare or release hardware answered STATUS_NOT_SUPPORTED";
} // namespace rules

struct VerifierReport {
    std::string Rule;
    std::string Call;
    std::string Details;
};

// While one exists, violations are recorded here instead of aborting the process. The call that
// broke the rule then carries on as safely as it can (e.g. a double free is ignored).
class VerifierRecorder {
public:
    VerifierRecorder();
    ~VerifierRecorder();
    VerifierRecorder(const VerifierRecorder&) = delete;
    VerifierRecorder& operator=(const VerifierRecorder&) = delete;

    std::vector<VerifierReport> Reports() const;
    bool Saw(const std::string& rule) const;
    void Clear();
};

// ---- Special pool ----

// Which end of each pool block lies against the inaccessible guard page. As on the platform, one
// run checks one end: End catches overruns at once (the start is 16-byte aligned, the rounding
// slack behind the block is checked at free); Start puts the block at the top of its page, so that
// an underrun faults at once, and checks the whole rest of the page behind it at free.
enum class GuardPlacement { End, Start };

class SpecialPool {
public:
    // The run's placement: CV_SPECIAL_POOL=start or end (the default) in the environment.
    static GuardPlacement RunPlacement();
    // For blocks allocated from now on; each System starts with the run's placement.
    static void SetPlacement(GuardPlacement placement);
    static GuardPlacement Placement();
    // Freed blocks keep their pages (zeroed by a write when reused) while the kept pages come to no
    // more than this many bytes; beyond it their pages go back to the system. For tests that need
    // one way or the other; each System starts with the default (64 MB).
    static void SetKeptPagesBudget(size_t bytes);
};

// ---- DISPATCH_LEVEL callback times ----

// Every driver callback that runs at DISPATCH_LEVEL is timed on the real clock (in virtual time as
// well: a callback that spins burns real processor time whatever the counter says), by one
// monotonic clock read at each end, which makes no system call. The thread's processor time needs
// a system call, so it is read around every callback only in fatal mode, and otherwise around one
// callback in CpuSampleEvery per thread.
//
// A callback over the limit in real time is counted and remembered among the longest. Fatal mode
// (a test opts in with SetFatal(true)) makes a callback whose processor time is over the limit a
// verifier violation: the processor time is what the callback itself spent, so a callback that the
// machine preempted (CI shares its cores, the sanitizer builds run several times slower) is never
// judged by the time it spent waiting for a processor. In a virtual machine that reports no
// stolen time, the thread clock can also be charged for a context switch or for the host taking the
// virtual processor away (up to 3.5 ms measured), and that happens mostly inside the two system
// calls that read it; the processor time recorded is therefore the least the thread can have spent
// between the two real-time reads that enclose the callback, those system calls discounted.
struct DpcCallbackTime {
    std::string Callback;             // the platform's name for it, e.g. "EvtTimerFunc"
    std::chrono::nanoseconds Time;    // real time from entry to return
    std::chrono::nanoseconds CpuTime; // least processor time the thread spent in it; negative: not sampled
    LONGLONG Counter = 0;             // the performance counter when it returned
};

struct DpcTimeSummary {
    std::chrono::nanoseconds Limit;
    uint64_t Callbacks = 0;               // timed since the System was created (or Reset)
    uint64_t OverLimit = 0;               // by real time
    uint64_t OverLimitOnProcessor = 0;    // by processor time, of those timed on the processor
    std::vector<DpcCallbackTime> Longest; // the longest ones in real time, longest first
    uint64_t CpuTimed = 0;                // callbacks whose processor time was read
};

class DpcTimes {
public:
    static constexpr std::chrono::microseconds DefaultLimit{100};
    static constexpr size_t LongestKept = 8;
    static constexpr uint32_t CpuSampleEvery = 64;

    static void SetLimit(std::chrono::nanoseconds limit); // reset to DefaultLimit with each System
    static void SetFatal(bool fatal);                     // reset to false with each System
    // Safe to call from any thread at any time, also while real-time callbacks run: a consistent
    // copy taken under the record's lock.
    static DpcTimeSummary Snapshot();
    static void Reset(); // forgets counts and the longest callbacks; keeps limit and fatality
};

// The verifier's summary in words, one line each: the DISPATCH_LEVEL callback times and the
// longest callbacks.
std::string VerifierSummary();

// ---- Spin lock acquisitions ----

// Counts the acquisitions of one spin lock, on any thread, so that a test can hold a code path to
// the number of lock sections it promises. One lock at a time; Watch starts its count from zero,
// Watch(nullptr) stops counting. A recursive acquisition, reported to the verifier, is counted too.
class SpinLockCount {
public:
    static void Watch(const KSPIN_LOCK* spinLock);
    static uint64_t Acquisitions(); // of the watched lock since Watch
};

// ---- Processor features ----

// What ExIsProcessorFeaturePresent reports: the host processor's own features, less those a test
// withholds, so that a test can run the driver as it would run on an older processor. A feature
// the processor lacks can never be added (the driver would then run instructions that fault).
// Features may be withheld before a System is made (to start a driver on such a processor) or
// while it runs; they are forgotten when the System ends.
class ProcessorFeatures {
public:
    static void Withhold(ULONG feature); // a PF_ number
    static void ReportAll();
    static bool HostHas(ULONG feature); // what the host processor has, withheld or not
};

// ---- Fault injection ----

class Faults {
public:
    // Fails the nth call (1-based, counted from now) of operation.
    static void FailNth(const std::string& operation, uint64_t n, NTSTATUS status);
    // Fails every call of operation from now on.
    static void FailAlways(const std::string& operation, NTSTATUS status);
    // Fails each call of operation with probability fraction, from a stream seeded with seed.
    static void FailRandomly(const std::string& operation, double fraction, uint64_t seed, NTSTATUS status);
    // Fails the nth fallible call of any operation (1-based, counted from now).
    static void FailNthOfAny(uint64_t n, NTSTATUS status);
    // Removes every rule (the counters keep counting).
    static void Clear();

    static uint64_t Calls(const std::string& operation); // calls since the System was created
    static uint64_t FallibleCalls();                     // calls of every operation
    static uint64_t InjectedFailures();
};

// ---- Clock and timers ----

enum class TimeMode { Virtual, Real };

struct TimerStartRecord {
    WDFTIMER Timer = nullptr;
    LONGLONG DueTime = 0;       // as passed to WdfTimerStart, 100 ns units
    LONGLONG CounterAtCall = 0; // performance counter when WdfTimerStart ran
    LONGLONG DueCounter = 0;    // the counter value it was due at (0 when the start was refused)
    bool WasPending = false;    // the WdfTimerStart result
};

struct TimerFiringRecord {
    WDFTIMER Timer = nullptr;
    uint64_t Index = 0;        // 1 for the timer's first firing
    LONGLONG DueCounter = 0;   // when it was due
    LONGLONG FiredCounter = 0; // counter value when its callback began
};

class Clock {
public:
    static TimeMode Mode();
    // Switching mode is allowed only while no timer is pending.
    static void UseVirtualTime();
    static void UseRealTime();

    // Virtual mode only. Frequency 0 is allowed, so that a driver's refusal can be tested.
    static void SetFrequency(LONGLONG countsPerSecond);
    static LONGLONG Frequency();
    static LONGLONG Counter();

    // Virtual mode: moves the counter forward, firing every timer that falls due on the way, in
    // due order, on the calling thread at DISPATCH_LEVEL, with the counter set to each firing's
    // time. A callback that re-arms its timer within the window fires again in the same call.
    // The calling thread must be at PASSIVE_LEVEL and hold no spin lock.
    static void Advance(LONGLONG counts);
    static void AdvanceTo(LONGLONG counter);
    // Convenience: milliseconds at the current frequency (rounded down to whole counts).
    static void AdvanceMs(uint64_t milliseconds);
    // The earliest counter value at which a pending timer fires, if any (virtual mode).
    static std::optional<LONGLONG> NextDue();

    // The nth firing (1-based, over the timer's life) of timer happens counts counter units after
    // its due time.
    static void InjectLateness(WDFTIMER timer, uint64_t firing, LONGLONG counts);

    static std::vector<TimerStartRecord> TimerStarts(WDFTIMER timer = nullptr);
    static std::vector<TimerFiringRecord> TimerFirings(WDFTIMER timer = nullptr);
    // Firings begun over the life of a timer that still exists (0 for one the clock does not
    // know), whatever the history still holds; the index its next firing will have, less one.
    static uint64_t TimerFiringCount(WDFTIMER timer);
    static void ClearTimerHistory();
    // Oldest records are dropped beyond this many (default 100000 of each).
    static void SetTimerHistoryLimit(size_t records);
    static bool IsTimerPending(WDFTIMER timer);
    // Whether a stop with wait of this timer is waiting for its callback to return.
    static bool IsTimerStopWaiting(WDFTIMER timer);
};

// ---- Modules ----

struct LoadOptions {
    std::string Name;              // defaults to the installed service, or "static" for an entry function
    std::u16string RegistryPath;   // defaults to a path under the services key from Name
    bool OlderAcx = false;         // bind an Acx table of a release without the pin's MaxStreams
    bool Acx10Unavailable = false; // AcxDriverIsVersionAvailable(1.0) answers FALSE
};

struct BindRecord {
    ModuleHandle Module = nullptr;
    std::string Library;
    ULONG Major = 0;
    ULONG Minor = 0;
    NTSTATUS Status = 0;
    bool Unbound = false;
};

struct PoolAllocation {
    ULONG Tag = 0;
    size_t Size = 0;
    const void* Address = nullptr;
    uint64_t Sequence = 0; // the module's allocations are numbered 1, 2, ... in the order made
};

struct ModuleLedger {
    std::vector<PoolAllocation> Pool; // outstanding, in allocation order
    size_t Mdls = 0;                  // outstanding MDLs
    size_t LiveObjects = 0;           // framework objects not yet destroyed
    uint64_t PoolAllocations = 0;     // successful allocations so far
    size_t BytesWithTag(ULONG tag) const;
    size_t CountWithTag(ULONG tag) const;
};

// "CvLa" for CV_POOL_TAG('C','v','L','a'): the tag's bytes in memory order.
std::string TagName(ULONG tag);

class System {
public:
    System();
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Installs the device with this hardware id from an installation file, as the PnP manager
    // does: the file names the install section, the driver file (loaded from the file's folder,
    // dlopen with RTLD_LOCAL, entry "CvModuleEntry"), the service (the module's name unless
    // options name it) and the framework versions the module may bind; a module whose stub asks
    // for other versions fails to load. Runs the entry (and so DriverEntry). On failure nothing
    // stays loaded and *module is null.
    NTSTATUS Install(const std::string& infPath, const std::string& hardwareId, const LoadOptions& options,
                     ModuleHandle* module);
    // Loads a driver file through the installation file beside it that names it (Install with that
    // file's hardware id), or a module from an entry function linked into the test (no file).
    NTSTATUS Load(const std::string& path, const LoadOptions& options, ModuleHandle* module);
    NTSTATUS Load(CV_MODULE_ENTRY* entry, const LoadOptions& options, ModuleHandle* module);

    // One device per module: creates the device init, calls EvtDriverDeviceAdd; on failure the
    // device init is freed and any device it created is deleted.
    NTSTATUS AddDevice(ModuleHandle module);
    WDFDEVICE Device(ModuleHandle module) const; // null before AddDevice succeeded
    WDFDRIVER Driver(ModuleHandle module) const;
    PDRIVER_OBJECT DriverObject(ModuleHandle module) const;
    std::string ModuleName(ModuleHandle module) const;
    ULONG DriverPoolTag(ModuleHandle module) const; // 0 until WdfDriverCreate ran

    // The device's hardware, as the framework's PnP state machine drives it. A prepare that fails
    // once the driver's EvtDevicePrepareHardware ran (its own failure, or a circuit's after it) is
    // undone by one EvtDeviceReleaseHardware whose status is ignored, and the device has failed.
    // A release at a stop that fails also fails the device; it is never called again. A failed
    // device is refused every prepare and release (STATUS_INVALID_DEVICE_STATE) until it is
    // removed; the PnP manager may then add it again. Either callback answering
    // STATUS_NOT_SUPPORTED is a verifier report.
    NTSTATUS PrepareHardware(ModuleHandle module);
    NTSTATUS ReleaseHardware(ModuleHandle module);
    bool DeviceFailed(ModuleHandle module) const;
    // Surprise removal of a device: its hardware is released once (status ignored) while the audio
    // stack may still hold streams on it, and it waits for its removal as a failed device.
    NTSTATUS SurpriseRemove(ModuleHandle module);
    // Removal: the audio stack closes the streams it still holds, a prepared device's hardware is
    // released once (a failure is ignored: the removal goes on), and the device is deleted. A
    // device the removal found failed or surprise-removed is not released again.
    void RemoveDevice(ModuleHandle module);
    // Removes the device if there is one, deletes the driver object, calls EvtDriverUnload,
    // unbinds, forgets the module's trace provider and checks its ledger.
    void Unload(ModuleHandle module);

    std::vector<ModuleHandle> Modules() const;
    std::vector<BindRecord> Bindings() const; // every bind and unbind so far
    ModuleLedger Ledger(ModuleHandle module) const;

    // Real time: a wait that has not ended after this long (real time) is reported as a deadlock.
    static void SetWatchdog(std::chrono::milliseconds timeout);
};

} // namespace cvsim
