// The PnP side of the audio stack: loads one driver build into the simulated system, starts and
// stops its device, and unloads it again.
#pragma once

#include <cvsim/system.h>

#include <memory>
#include <string>

namespace cvhost {

class CableDriver {
public:
    // Loads a build from its module file, or from a module entry linked into the program. On
    // failure *driver stays empty and the status of the load (DriverEntry's) is returned.
    static NTSTATUS LoadFile(cvsim::System& system, const std::string& path,
                             const cvsim::LoadOptions& options, std::unique_ptr<CableDriver>* driver);
    // Installs a build's device by hardware id from its installation file, as the PnP manager
    // does (the driver file lies beside the installation file). LoadFile is this, through the
    // installation file beside the module.
    static NTSTATUS Install(cvsim::System& system, const std::string& infPath, const std::string& hardwareId,
                            const cvsim::LoadOptions& options, std::unique_ptr<CableDriver>* driver);
    static NTSTATUS LoadEntry(cvsim::System& system, CV_MODULE_ENTRY* entry,
                              const cvsim::LoadOptions& options, std::unique_ptr<CableDriver>* driver);

    ~CableDriver(); // unloads if still loaded
    CableDriver(const CableDriver&) = delete;
    CableDriver& operator=(const CableDriver&) = delete;

    // Adds the device (once) and prepares its hardware.
    NTSTATUS Start();
    NTSTATUS AddDevice();
    NTSTATUS PrepareHardware();
    // Releases the hardware; streams that still exist stay with the audio stack until deleted. A
    // failed release fails the device: it takes no further prepare until removed and added again.
    NTSTATUS ReleaseHardware();
    // The device vanishes: its hardware is released while streams may still be open, and it
    // waits for RemoveDevice.
    NTSTATUS SurpriseRemove();
    // Closes the streams the audio stack still holds, releases a prepared device's hardware and
    // deletes the device; AddDevice may add it again.
    void RemoveDevice();
    // Removes the device if there is one, unloads. Idempotent.
    void Unload();

    bool Loaded() const { return module_ != nullptr; }
    bool Prepared() const { return prepared_; }
    cvsim::ModuleHandle Module() const { return module_; }
    WDFDEVICE Device() const;
    cvsim::ModuleLedger Ledger() const;
    cvsim::System& System() const { return system_; }

private:
    CableDriver(cvsim::System& system, cvsim::ModuleHandle module) : system_(system), module_(module) {}

    cvsim::System& system_;
    cvsim::ModuleHandle module_;
    bool deviceAdded_ = false;
    bool prepared_ = false;
};

} // namespace cvhost
