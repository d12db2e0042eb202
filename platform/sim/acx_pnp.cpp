// The circuits' PnP and power callbacks, run around the device's own: once the device's prepare
// hardware has added its circuits, each circuit prepares its hardware and powers up; before the
// device releases its hardware, each powers down and releases, last added first.
#include "acx_state.h"

namespace cvsim::acx {

namespace {

struct CircuitCallbacks {
    ACXCIRCUIT Circuit = nullptr;
    ACX_CIRCUIT_PNPPOWER_CALLBACKS PnpPower{};
};

// A snapshot, so that no lock is held while the driver runs.
std::vector<CircuitCallbacks> AddedCircuits(WDFDEVICE device) {
    std::shared_ptr<DeviceState> state = DeviceStateOf(device, "EvtDevicePrepareHardware");
    std::vector<CircuitCallbacks> circuits;
    if (state == nullptr) {
        return circuits;
    }
    std::lock_guard lock(StateMutex());
    for (const auto& circuit : state->Circuits) {
        circuits.push_back({circuit->Handle, circuit->Settings.PnpPower});
    }
    return circuits;
}

NTSTATUS AfterPrepareHardware(WDFDEVICE device) {
    for (const CircuitCallbacks& circuit : AddedCircuits(device)) {
        if (auto prepare = circuit.PnpPower.EvtAcxCircuitPrepareHardware) {
            NTSTATUS status = CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPrepareHardware",
                                         [&] { return prepare(device, circuit.Circuit, nullptr, nullptr); });
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (auto powerUp = circuit.PnpPower.EvtAcxCircuitPowerUp) {
            NTSTATUS status = CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPowerUp", [&] {
                return powerUp(device, circuit.Circuit, WdfPowerDeviceD3Final);
            });
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Stop-type callbacks: their statuses cannot stop the release.
void BeforeReleaseHardware(WDFDEVICE device) {
    std::vector<CircuitCallbacks> circuits = AddedCircuits(device);
    for (auto it = circuits.rbegin(); it != circuits.rend(); ++it) {
        const CircuitCallbacks& circuit = *it;
        if (auto powerDown = circuit.PnpPower.EvtAcxCircuitPowerDown) {
            CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPowerDown",
                       [&] { return powerDown(device, circuit.Circuit, WdfPowerDeviceD3Final); });
        }
        if (auto release = circuit.PnpPower.EvtAcxCircuitReleaseHardware) {
            CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitReleaseHardware",
                       [&] { return release(device, circuit.Circuit, nullptr); });
        }
    }
}

} // namespace

void InstallDevicePnpHooks() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        DevicePnpHooks hooks;
        hooks.AfterPrepareHardware = AfterPrepareHardware;
        hooks.BeforeReleaseHardware = BeforeReleaseHardware;
        hooks.BeforeRemoval = CloseStreamsOfDevice;
        SetDevicePnpHooks(std::move(hooks));
    });
}

} // namespace cvsim::acx
