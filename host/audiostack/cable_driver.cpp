/*
 * Wraps one module loaded into a cvsim::System and keeps two flags: whether its device was added
 * and whether its hardware is prepared. The three factories differ only in how the system obtains
 * the module, and each hands out the wrapper only after a successful load. Start adds the device
 * at most once but prepares hardware on every call. RemoveDevice and Unload clear both flags and
 * do nothing once the module is null.
 */
#include "audiostack/cable_driver.h"

namespace cvhost {

NTSTATUS CableDriver::LoadFile(cvsim::System& system, const std::string& path,
                               const cvsim::LoadOptions& options, std::unique_ptr<CableDriver>* driver) {
    // Cleared first so that a failed load leaves *driver empty even if it held a driver before;
    // resetting destroys that old wrapper, whose destructor unloads it.
    driver->reset();
    cvsim::ModuleHandle module = nullptr;
    NTSTATUS status = system.Load(path, options, &module);
    if (NT_SUCCESS(status)) {
        driver->reset(new CableDriver(system, module));
    }
    return status;
}

NTSTATUS CableDriver::Install(cvsim::System& system, const std::string& infPath,
                              const std::string& hardwareId, const cvsim::LoadOptions& options,
                              std::unique_ptr<CableDriver>* driver) {
    driver->reset();
    cvsim::ModuleHandle module = nullptr;
    NTSTATUS status = system.Install(infPath, hardwareId, options, &module);
    if (NT_SUCCESS(status)) {
        driver->reset(new CableDriver(system, module));
    }
    return status;
}

NTSTATUS CableDriver::LoadEntry(cvsim::System& system, CV_MODULE_ENTRY* entry,
                                const cvsim::LoadOptions& options, std::unique_ptr<CableDriver>* driver) {
    driver->reset();
    cvsim::ModuleHandle module = nullptr;
    NTSTATUS status = system.Load(entry, options, &module);
    if (NT_SUCCESS(status)) {
        driver->reset(new CableDriver(system, module));
    }
    return status;
}

CableDriver::~CableDriver() {
    Unload();
}

NTSTATUS CableDriver::AddDevice() {
    if (deviceAdded_) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = system_.AddDevice(module_);
    // The flag is set only on success, so after a failed add the next AddDevice or Start calls the
    // system again.
    deviceAdded_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS CableDriver::Start() {
    NTSTATUS status = AddDevice();
    if (NT_SUCCESS(status)) {
        status = PrepareHardware();
    }
    return status;
}

NTSTATUS CableDriver::PrepareHardware() {
    NTSTATUS status = system_.PrepareHardware(module_);
    if (NT_SUCCESS(status)) {
        prepared_ = true;
    }
    return status;
}

NTSTATUS CableDriver::ReleaseHardware() {
    NTSTATUS status = system_.ReleaseHardware(module_);
    // Cleared whatever the status, matching the header's rule that a failed release takes no
    // further prepare.
    prepared_ = false;
    return status;
}

NTSTATUS CableDriver::SurpriseRemove() {
    // Cleared before the system call, so Prepared() reads false even if the call fails.
    prepared_ = false;
    return system_.SurpriseRemove(module_);
}

void CableDriver::RemoveDevice() {
    if (module_ == nullptr) {
        return;
    }
    system_.RemoveDevice(module_);
    prepared_ = false;
    deviceAdded_ = false;
}

void CableDriver::Unload() {
    if (module_ == nullptr) {
        return;
    }
    system_.Unload(module_);
    module_ = nullptr;
    prepared_ = false;
    deviceAdded_ = false;
}

WDFDEVICE CableDriver::Device() const {
    // A null module means the driver was unloaded, so the system is not queried.
    return module_ == nullptr ? nullptr : system_.Device(module_);
}

cvsim::ModuleLedger CableDriver::Ledger() const {
    return system_.Ledger(module_);
}

} // namespace cvhost
