// The loader: binds a module to the kernel, the framework and the audio class extension, runs its
// entry, drives its one device through add, prepare and release, and unloads it with a check of
// its ledger. Two modules can be loaded at once; they share nothing but the clock.
#include "core_internal.h"

#include "cvsim/inf.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>

namespace cvsim {
namespace {

constexpr const char* KernelLibrary = "ntoskrnl";

// The framework version a module's installation file declares. A module installed from a file
// may bind only this one; one loaded from an entry function declares nothing and is not checked.
// The audio class extension's version is no installation directive: its stub asks for it, and
// the library refuses a version it does not provide.
struct DeclaredBindings {
    ULONG KmdfMajor = 0;
    ULONG KmdfMinor = 0;
};

struct LoaderState {
    std::mutex Mutex;
    // Module records live as long as the process, so that a late call from an unloaded module
    // is reported instead of reading freed memory.
    std::vector<std::unique_ptr<_CV_DRIVER_GLOBALS>> Records;
    std::vector<std::unique_ptr<ModuleState>> States;
    std::vector<BindRecord> Bindings;
    std::map<PCV_DRIVER_GLOBALS, DeclaredBindings> Declared;
    DevicePnpHooks Hooks;
    bool SystemExists = false;
};

LoaderState& Loader() {
    static LoaderState state;
    return state;
}

NTSTATUS BindLibrary(const CV_SYSTEM_BINDING* system, PCSTR name, ULONG major, ULONG minor,
                     const void** table, PCV_DRIVER_GLOBALS* globals) {
    auto* module = static_cast<PCV_DRIVER_GLOBALS>(system->SystemContext);
    std::string library = name != nullptr ? name : "";
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    const void* bound = nullptr;
    std::optional<DeclaredBindings> declared;
    {
        std::lock_guard lock(Loader().Mutex);
        if (auto found = Loader().Declared.find(module); found != Loader().Declared.end()) {
            declared = found->second;
        }
    }
    // A stub that asks for another framework version than its installation file declares is a stale file
    // (or a stale module): the platform would install a device whose driver then fails to bind.
    bool undeclared = false;
    if (declared && library == CV_WDF_LIBRARY_NAME) {
        undeclared = major != declared->KmdfMajor || minor != declared->KmdfMinor;
    }
    if (undeclared) {
        std::fprintf(stderr,
                     "cvsim: module %s asks for %s %u.%u, its installation file declares another version\n",
                     module->ModuleName.c_str(), library.c_str(), static_cast<unsigned>(major),
                     static_cast<unsigned>(minor));
    } else if (library == KernelLibrary && major == 10) {
        bound = KernelTable();
    } else if (library == CV_WDF_LIBRARY_NAME && major == CV_WDF_MAJOR_VERSION &&
               minor <= CV_WDF_MINOR_VERSION) {
        bound = WdfTable();
    } else if (library == CV_ACX_LIBRARY_NAME && major == CV_ACX_MAJOR_VERSION &&
               minor <= CV_ACX_MINOR_VERSION) {
        bound = acx::FunctionTable(module->OlderAcx);
    }
    if (bound != nullptr) {
        status = STATUS_SUCCESS;
        *table = bound;
        *globals = module;
    }
    std::lock_guard lock(Loader().Mutex);
    Loader().Bindings.push_back(BindRecord{module, library, major, minor, status, false});
    return status;
}

VOID UnbindLibrary(const CV_SYSTEM_BINDING* system, PCSTR name, PCV_DRIVER_GLOBALS globals) {
    auto* module = static_cast<PCV_DRIVER_GLOBALS>(system->SystemContext);
    if (globals != module) {
        VerifierViolation(rules::UnknownModule, "UnbindLibrary", "globals %p do not belong to module %s",
                          static_cast<void*>(globals), module->ModuleName.c_str());
    }
    std::lock_guard lock(Loader().Mutex);
    for (BindRecord& record : Loader().Bindings) {
        if (record.Module == module && record.Library == name && !record.Unbound && record.Status >= 0) {
            record.Unbound = true;
            return;
        }
    }
}

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

void SetString(UNICODE_STRING& target, std::u16string& storage) {
    target.Buffer = storage.data();
    target.Length = static_cast<USHORT>(storage.size() * sizeof(char16_t));
    target.MaximumLength = static_cast<USHORT>(target.Length + sizeof(char16_t));
}

// Removes everything of a module that is going away: unbinds what is still bound, forgets its trace
// provider, checks its ledger and retires the record.
void Retire(PCV_DRIVER_GLOBALS module) {
    ModuleState& state = StateOf(module);
    for (const char* library : {CV_ACX_LIBRARY_NAME, CV_WDF_LIBRARY_NAME, KernelLibrary}) {
        UnbindLibrary(&state.Binding, library, module);
    }
    trace::ForgetModule(module);
    {
        std::lock_guard lock(Loader().Mutex);
        Loader().Declared.erase(module);
    }
    WaitUntilNoFiringHoldsATimer();
    if (size_t live = LiveObjectCount(module); live != 0) {
        VerifierViolation(rules::ObjectLeak, "Unload", "module %s: %zu object(s): %s",
                          module->ModuleName.c_str(), live, DescribeLiveObjects(module).c_str());
    }
    CheckLedgerAtUnload(module);
    module->AcxState.reset();
    module->TraceState.reset();
    state.Loaded = false;
    state.Magic = 0;
    if (state.SharedObject != nullptr) {
        dlclose(state.SharedObject);
        state.SharedObject = nullptr;
    }
}

NTSTATUS LoadModule(CV_MODULE_ENTRY* entry, void* sharedObject, const LoadOptions& options,
                    const std::optional<DeclaredBindings>& declared, ModuleHandle* out) {
    *out = nullptr;
    auto record = std::make_unique<_CV_DRIVER_GLOBALS>();
    auto state = std::make_unique<ModuleState>();
    PCV_DRIVER_GLOBALS module = record.get();
    module->ModuleName = options.Name;
    module->OlderAcx = options.OlderAcx;
    module->Acx10Unavailable = options.Acx10Unavailable;
    module->Core = state.get();
    module->DriverObject = &state->DriverObject;
    state->SharedObject = sharedObject;
    state->Entry = entry;
    state->DriverName = u"\\Driver\\" + Widen(options.Name);
    state->RegistryPathText =
        options.RegistryPath.empty()
            ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Widen(options.Name)
            : options.RegistryPath;
    SetString(state->DriverObject.DriverName, state->DriverName);
    SetString(state->RegistryPath, state->RegistryPathText);
    state->DriverObject.Size = static_cast<SHORT>(sizeof(DRIVER_OBJECT));
    state->DriverObject.DriverSection = state.get();
    state->Binding = CV_SYSTEM_BINDING{sizeof(CV_SYSTEM_BINDING), module, &BindLibrary, &UnbindLibrary};
    state->Loaded = true;
    {
        std::lock_guard lock(Loader().Mutex);
        Loader().Records.push_back(std::move(record));
        Loader().States.push_back(std::move(state));
        if (declared) {
            Loader().Declared[module] = *declared;
        }
    }
    ModuleState& moduleState = StateOf(module);
    NTSTATUS status = CallDriver(PASSIVE_LEVEL, "CvModuleEntry", [&] {
        return entry(&moduleState.Binding, &moduleState.DriverObject, &moduleState.RegistryPath);
    });
    if (status < 0) {
        // The framework deletes a driver object that a failed DriverEntry leaves behind.
        if (WDFDRIVER driver = module->Driver.load()) {
            DeleteObjectAsSystem(driver, "CvModuleEntry");
            module->Driver = nullptr;
        }
        Retire(module);
        return status;
    }
    *out = module;
    return STATUS_SUCCESS;
}

} // namespace

PCV_DRIVER_GLOBALS CheckModule(PCV_DRIVER_GLOBALS module, const char* call) {
    if (module == nullptr || module->Core == nullptr ||
        module->Core->Magic.load() != ModuleState::LiveMagic) {
        VerifierViolation(rules::UnknownModule, call, "globals %p are not those of a loaded module",
                          static_cast<void*>(module));
    }
    // Every platform routine the driver calls passes here first.
    ThreadState& thread = ThisThread();
    if (thread.WaitMustFollow && std::strcmp(call, "KeWaitForSingleObject") != 0) {
        thread.WaitMustFollow = false;
        VerifierViolation(rules::SetEventWaitWithoutWait, "KeSetEvent", "followed by %s instead of a wait",
                          call);
    }
    return module;
}

ModuleState& StateOf(PCV_DRIVER_GLOBALS module) {
    return *module->Core;
}

void SetDevicePnpHooks(DevicePnpHooks hooks) {
    std::lock_guard lock(Loader().Mutex);
    Loader().Hooks = std::move(hooks);
}

System::System() {
    {
        std::lock_guard lock(Loader().Mutex);
        if (Loader().SystemExists) {
            std::fprintf(stderr, "cvsim::System: only one System may exist at a time\n");
            std::abort();
        }
        Loader().SystemExists = true;
        Loader().Bindings.clear();
    }
    ResetClock();
    ResetFaults();
    ResetVerifier();
}

System::~System() {
    for (ModuleHandle module : Modules()) {
        Unload(module);
    }
    StopRealTimeThread();
    ResetClock();
    ResetFaults();
    ResetPool();
    ResetProcessorFeatures();
    std::lock_guard lock(Loader().Mutex);
    Loader().SystemExists = false;
}

namespace {

// "%13%\CorvaneLineA.sys" -> "CorvaneLineA.sys": the platform's paths use backslashes.
std::string ServiceBinaryFile(const inf::DeviceInstall& device) {
    return device.ServiceBinary.substr(device.ServiceBinary.find_last_of("\\/") + 1);
}

} // namespace

NTSTATUS System::Install(const std::string& infPath, const std::string& hardwareId,
                         const LoadOptions& options, ModuleHandle* module) {
    *module = nullptr;
    std::string error;
    std::optional<inf::File> file = inf::File::Read(infPath, &error);
    std::optional<inf::DeviceInstall> device;
    if (file) {
        device = inf::ResolveDevice(*file, hardwareId, &error);
    }
    if (!device) {
        std::fprintf(stderr, "cvsim: cannot install %s from %s: %s\n", hardwareId.c_str(), infPath.c_str(),
                     error.c_str());
        return STATUS_NOT_SUPPORTED;
    }
    // As in a driver package, the driver file lies beside the installation file.
    std::string path = (std::filesystem::path(infPath).parent_path() / ServiceBinaryFile(*device)).string();
#ifdef CV_SIM_KEEP_MODULES_MAPPED
    // libFuzzer keeps pointers into the coverage counters of every instrumented module for the
    // life of the process, so the fuzz build never unmaps one; each load still binds the module
    // and runs its entry afresh.
    constexpr int keepMapped = RTLD_NODELETE;
#else
    constexpr int keepMapped = 0;
#endif
    void* sharedObject = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | keepMapped);
    if (sharedObject == nullptr) {
        std::fprintf(stderr, "cvsim: cannot load %s: %s\n", path.c_str(), dlerror());
        return STATUS_NOT_SUPPORTED;
    }
    auto* entry = reinterpret_cast<CV_MODULE_ENTRY*>(dlsym(sharedObject, CV_MODULE_ENTRY_NAME));
    if (entry == nullptr) {
        std::fprintf(stderr, "cvsim: %s has no %s\n", path.c_str(), CV_MODULE_ENTRY_NAME);
        dlclose(sharedObject);
        return STATUS_NOT_SUPPORTED;
    }
    LoadOptions named = options;
    if (named.Name.empty()) {
        named.Name = device->ServiceName;
    }
    DeclaredBindings declared{device->KmdfMajor, device->KmdfMinor};
    return LoadModule(entry, sharedObject, named, declared, module);
}

NTSTATUS System::Load(const std::string& path, const LoadOptions& options, ModuleHandle* module) {
    *module = nullptr;
    // The module is installed through the installation file of its package that names it.
    std::filesystem::path modulePath(path);
    std::error_code ignored;
    std::vector<std::filesystem::path> infs;
    for (const auto& entry : std::filesystem::directory_iterator(modulePath.parent_path(), ignored)) {
        if (inf::SameName(entry.path().extension().string(), ".inf")) {
            infs.push_back(entry.path());
        }
    }
    std::sort(infs.begin(), infs.end());
    for (const std::filesystem::path& infPath : infs) {
        std::string error;
        std::optional<inf::File> file = inf::File::Read(infPath.string(), &error);
        for (const std::string& id : file ? inf::HardwareIds(*file) : std::vector<std::string>{}) {
            std::optional<inf::DeviceInstall> device = inf::ResolveDevice(*file, id, &error);
            if (device && inf::SameName(ServiceBinaryFile(*device), modulePath.filename().string())) {
                return Install(infPath.string(), id, options, module);
            }
        }
    }
    std::fprintf(stderr, "cvsim: no installation file beside %s names it as its driver\n", path.c_str());
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS System::Load(CV_MODULE_ENTRY* entry, const LoadOptions& options, ModuleHandle* module) {
    LoadOptions named = options;
    if (named.Name.empty()) {
        named.Name = "static";
    }
    return LoadModule(entry, nullptr, named, std::nullopt, module);
}

NTSTATUS System::AddDevice(ModuleHandle module) {
    static constexpr const char* call = "EvtDriverDeviceAdd";
    CheckModule(module, call);
    ModuleState& state = StateOf(module);
    WDFDRIVER driver = module->Driver.load();
    if (driver == nullptr || state.Device.load() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* payload = PayloadAs<DriverPayload>(driver, ObjectKind::Driver, call);
    if (payload == nullptr || payload->Config.EvtDriverDeviceAdd == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->Module = module;
    PFN_WDF_DRIVER_DEVICE_ADD deviceAdd = payload->Config.EvtDriverDeviceAdd;
    NTSTATUS status = CallDriver(PASSIVE_LEVEL, call, [&] { return deviceAdd(driver, init.get()); });
    if (status < 0) {
        if (WDFDEVICE device = state.Device.exchange(nullptr)) {
            DeleteObjectAsSystem(device, call);
        }
    } else if (state.Device.load() == nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "returned success without creating a device");
        status = STATUS_INVALID_DEVICE_STATE;
    }
    return status;
}

WDFDEVICE System::Device(ModuleHandle module) const {
    return StateOf(module).Device.load();
}

WDFDRIVER System::Driver(ModuleHandle module) const {
    return module->Driver.load();
}

PDRIVER_OBJECT System::DriverObject(ModuleHandle module) const {
    return module->DriverObject;
}

std::string System::ModuleName(ModuleHandle module) const {
    return module->ModuleName;
}

ULONG System::DriverPoolTag(ModuleHandle module) const {
    return module->DriverPoolTag.load();
}

namespace {

DevicePnpHooks CurrentPnpHooks() {
    std::lock_guard lock(Loader().Mutex);
    return Loader().Hooks;
}

// The framework's verifier breaks on either hardware callback answering STATUS_NOT_SUPPORTED
// (fxpkgpnp: PnpPrepareHardware, PnpReleaseHardware): that status has a meaning for other PnP
// requests and must not come from these two.
void CheckHardwareCallbackStatus(NTSTATUS status, const char* call) {
    if (status == STATUS_NOT_SUPPORTED) {
        VerifierViolation(rules::PnpCallbackNotSupported, call, "returned STATUS_NOT_SUPPORTED");
    }
}

// One release of the device's hardware: the class extension's part first (its circuits power down
// and release), then the driver's callback, whose status is returned.
NTSTATUS RunReleaseHardware(WDFDEVICE device) {
    static constexpr const char* call = "EvtDeviceReleaseHardware";
    DevicePnpHooks hooks = CurrentPnpHooks();
    if (hooks.BeforeReleaseHardware) {
        IrqlScope passive(PASSIVE_LEVEL);
        hooks.BeforeReleaseHardware(device);
    }
    auto* payload = PayloadAs<DevicePayload>(device, ObjectKind::Device, call);
    NTSTATUS status = STATUS_SUCCESS;
    if (payload != nullptr && payload->PnpPowerCallbacks.EvtDeviceReleaseHardware != nullptr) {
        auto release = payload->PnpPowerCallbacks.EvtDeviceReleaseHardware;
        status = CallDriver(PASSIVE_LEVEL, call, [&] { return release(device, nullptr); });
        CheckHardwareCallbackStatus(status, call);
    }
    return status;
}

} // namespace

NTSTATUS System::PrepareHardware(ModuleHandle module) {
    static constexpr const char* call = "EvtDevicePrepareHardware";
    CheckModule(module, call);
    ModuleState& state = StateOf(module);
    WDFDEVICE device = state.Device.load();
    if (device == nullptr || state.Prepared || state.Failed) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* payload = PayloadAs<DevicePayload>(device, ObjectKind::Device, call);
    NTSTATUS status = STATUS_SUCCESS;
    if (payload != nullptr && payload->PnpPowerCallbacks.EvtDevicePrepareHardware != nullptr) {
        auto prepare = payload->PnpPowerCallbacks.EvtDevicePrepareHardware;
        status = CallDriver(PASSIVE_LEVEL, call, [&] { return prepare(device, nullptr, nullptr); });
        CheckHardwareCallbackStatus(status, call);
    }
    DevicePnpHooks hooks = CurrentPnpHooks();
    if (NT_SUCCESS(status) && hooks.AfterPrepareHardware) {
        IrqlScope passive(PASSIVE_LEVEL);
        status = hooks.AfterPrepareHardware(device);
    }
    if (NT_SUCCESS(status)) {
        state.Prepared = true;
        return status;
    }
    // pnpstatemachine: PnpEventHardwareAvailable -> PnpEventFailedOwnHardware. The driver's prepare
    // ran, so its release undoes it, once, whatever it answers; the device then waits for removal.
    (void)RunReleaseHardware(device);
    state.Failed = true;
    return status;
}

NTSTATUS System::ReleaseHardware(ModuleHandle module) {
    static constexpr const char* call = "EvtDeviceReleaseHardware";
    CheckModule(module, call);
    ModuleState& state = StateOf(module);
    WDFDEVICE device = state.Device.load();
    if (device == nullptr || !state.Prepared) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // pnpstatemachine: PnpEventStopped. A failed release is not retried: the device has failed.
    NTSTATUS status = RunReleaseHardware(device);
    state.Prepared = false;
    state.Failed = !NT_SUCCESS(status);
    return status;
}

bool System::DeviceFailed(ModuleHandle module) const {
    return StateOf(module).Failed;
}

NTSTATUS System::SurpriseRemove(ModuleHandle module) {
    static constexpr const char* call = "EvtDeviceSurpriseRemoval";
    CheckModule(module, call);
    ModuleState& state = StateOf(module);
    WDFDEVICE device = state.Device.load();
    if (device == nullptr || state.Failed) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // pnpstatemachine: PnpEventSurpriseRemoveIoStarted (EvtDeviceSurpriseRemoval) -> ... ->
    // PnpEventFailedOwnHardware (one release, status ignored) -> PnpEventFailed.
    auto* payload = PayloadAs<DevicePayload>(device, ObjectKind::Device, call);
    if (payload != nullptr && payload->PnpPowerCallbacks.EvtDeviceSurpriseRemoval != nullptr) {
        auto surpriseRemoval = payload->PnpPowerCallbacks.EvtDeviceSurpriseRemoval;
        CallDriver(PASSIVE_LEVEL, call, [&] { surpriseRemoval(device); });
    }
    if (state.Prepared) {
        (void)RunReleaseHardware(device);
    }
    state.Prepared = false;
    state.Failed = true;
    return STATUS_SUCCESS;
}

void System::RemoveDevice(ModuleHandle module) {
    static constexpr const char* call = "IRP_MN_REMOVE_DEVICE";
    CheckModule(module, call);
    ModuleState& state = StateOf(module);
    RunDeferredPassiveWork();
    WDFDEVICE device = state.Device.load();
    if (device == nullptr) {
        return;
    }
    DevicePnpHooks hooks = CurrentPnpHooks();
    if (hooks.BeforeRemoval) {
        IrqlScope passive(PASSIVE_LEVEL);
        hooks.BeforeRemoval(device);
    }
    // pnpstatemachine: PnpEventRemovingDisableInterfaces. A failed release is ignored and the
    // removal goes on; a failed device was released when it failed.
    if (state.Prepared) {
        (void)RunReleaseHardware(device);
    }
    state.Prepared = false;
    state.Failed = false;
    if (WDFDEVICE removed = state.Device.exchange(nullptr)) {
        DeleteObjectAsSystem(removed, call);
        RunDeferredPassiveWork();
    }
}

void System::Unload(ModuleHandle module) {
    static constexpr const char* call = "EvtDriverUnload";
    CheckModule(module, call);
    RemoveDevice(module);
    // The unload callback still gets a live driver handle (it asks for the system driver object);
    // the driver object goes after it.
    if (WDFDRIVER driver = module->Driver.load()) {
        auto* payload = PayloadAs<DriverPayload>(driver, ObjectKind::Driver, call);
        if (payload != nullptr && payload->Config.EvtDriverUnload != nullptr) {
            auto unload = payload->Config.EvtDriverUnload;
            CallDriver(PASSIVE_LEVEL, call, [&] { unload(driver); });
        }
        DeleteObjectAsSystem(driver, call);
        module->Driver = nullptr;
    }
    Retire(module);
}

std::vector<ModuleHandle> System::Modules() const {
    std::lock_guard lock(Loader().Mutex);
    std::vector<ModuleHandle> modules;
    for (const auto& record : Loader().Records) {
        if (record->Core != nullptr && record->Core->Loaded) {
            modules.push_back(record.get());
        }
    }
    return modules;
}

std::vector<BindRecord> System::Bindings() const {
    std::lock_guard lock(Loader().Mutex);
    return Loader().Bindings;
}

} // namespace cvsim
