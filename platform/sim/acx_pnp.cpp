// The circuits' PnP and power callbacks, run around the device's own: once the device's prepare
// hardware has added its circuits, each circuit prepares its hardware and powers up; before the
// device releases its hardware, each powers down and releases, last added first.
//
// The extension's own source is not public. Assumed, as the framework does for the device itself:
// a circuit whose prepare callback was called gets its release callback, whatever the prepare
// answered, and only a circuit that powered up is powered down; a circuit the device's prepare
// never reached (its prepare failed before) gets neither.
#include "acx_state.h"

namespace cvsim::acx {

namespace {

struct CircuitCallbacks {
    std::shared_ptr<CircuitState> State;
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
        circuits.push_back({circuit, circuit->Settings.PnpPower});
    }
    return circuits;
}

void SetProgress(CircuitState& circuit, bool CircuitState::*step, bool value) {
    std::lock_guard lock(StateMutex());
    circuit.*step = value;
}

bool Progress(const CircuitState& circuit, bool CircuitState::*step) {
    std::lock_guard lock(StateMutex());
    return circuit.*step;
}

NTSTATUS AfterPrepareHardware(WDFDEVICE device) {
    for (const CircuitCallbacks& circuit : AddedCircuits(device)) {
        ACXCIRCUIT handle = circuit.State->Handle;
        if (auto prepare = circuit.PnpPower.EvtAcxCircuitPrepareHardware) {
            SetProgress(*circuit.State, &CircuitState::HardwarePrepareCalled, true);
            NTSTATUS status = CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPrepareHardware",
                                         [&] { return prepare(device, handle, nullptr, nullptr); });
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (auto powerUp = circuit.PnpPower.EvtAcxCircuitPowerUp) {
            NTSTATUS status = CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPowerUp",
                                         [&] { return powerUp(device, handle, WdfPowerDeviceD3Final); });
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        SetProgress(*circuit.State, &CircuitState::PoweredUp, true);
    }
    return STATUS_SUCCESS;
}

// Stop-type callbacks: their statuses cannot stop the release.
void BeforeReleaseHardware(WDFDEVICE device) {
    std::vector<CircuitCallbacks> circuits = AddedCircuits(device);
    for (auto it = circuits.rbegin(); it != circuits.rend(); ++it) {
        const CircuitCallbacks& circuit = *it;
        ACXCIRCUIT handle = circuit.State->Handle;
        auto powerDown = circuit.PnpPower.EvtAcxCircuitPowerDown;
        if (Progress(*circuit.State, &CircuitState::PoweredUp) && powerDown != nullptr) {
            CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitPowerDown",
                       [&] { return powerDown(device, handle, WdfPowerDeviceD3Final); });
        }
        auto release = circuit.PnpPower.EvtAcxCircuitReleaseHardware;
        if (Progress(*circuit.State, &CircuitState::HardwarePrepareCalled) && release != nullptr) {
            CallDriver(PASSIVE_LEVEL, "EvtAcxCircuitReleaseHardware",
                       [&] { return release(device, handle, nullptr); });
        }
        SetProgress(*circuit.State, &CircuitState::PoweredUp, false);
        SetProgress(*circuit.State, &CircuitState::HardwarePrepareCalled, false);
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
