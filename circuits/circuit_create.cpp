// Building one circuit: the circuit init with name, type, component id and callbacks, the circuit,
// its two pins. A circuit that fails half-way is deleted whole, so the caller never receives a
// half-built one.
#include "cv_circuits.h"
#include "../builds/build_identity.h"
#include "../diagnostics/cv_diagnostics.h"
#include "../Source/common/adaptive_acx/cv_streams.h"

namespace {

// What differs between the render and capture circuits: the ACX circuit type, the component id and
// name taken from CvBuildIdentity, and the trace unit under which this circuit's events are
// emitted.
struct CircuitTraits {
    ACX_CIRCUIT_TYPE Type;
    const GUID* ComponentId;
    PCWSTR Name;
    ULONG TraceUnit;
};

// Only CvCircuitRender selects the render traits; every other value, CvCircuitCapture included,
// falls through to the capture traits.
CircuitTraits TraitsOf(CvCircuitDirection Direction) {
    if (Direction == CvCircuitRender) {
        return {AcxCircuitTypeRender, &CvBuildIdentity.RenderComponentId, CvBuildIdentity.RenderCircuitName,
                CvTraceUnitRenderCircuit};
    }
    return {AcxCircuitTypeCapture, &CvBuildIdentity.CaptureComponentId, CvBuildIdentity.CaptureCircuitName,
            CvTraceUnitCaptureCircuit};
}

// PASSIVE_LEVEL; no lock. Owns the circuit init until AcxCircuitCreate succeeds.
NTSTATUS CreateCircuit(WDFDEVICE Device, ACXCIRCUIT* Circuit, CvCircuitDirection Direction) {
    const CircuitTraits traits = TraitsOf(Direction);
    *Circuit = nullptr;

    // Up to AcxCircuitCreate each failure frees the init itself; once the circuit exists, each
    // failure deletes the circuit instead, so the out value stays null on every error path.
    PACXCIRCUIT_INIT circuitInit = AcxCircuitInitAllocate(Device);
    if (circuitInit == nullptr) {
        // The circuit events number the steps in order, 11 for allocation through 15 for adding
        // pins and 16 for success, so one number in the trace names the step that stopped.
        CV_TRACE(traits.TraceUnit, 11);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AcxCircuitInitSetCircuitType(circuitInit, traits.Type);
    AcxCircuitInitSetComponentId(circuitInit, traits.ComponentId);

    UNICODE_STRING name;
    // RtlInitUnicodeString only points name at the build identity's string and measures it; no
    // characters are copied here.
    RtlInitUnicodeString(&name, traits.Name);
    NTSTATUS status = AcxCircuitInitAssignName(circuitInit, &name);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(traits.TraceUnit, 12, CvStatus(status));
        AcxCircuitInitFree(circuitInit);
        return status;
    }

    ACX_CIRCUIT_PNPPOWER_CALLBACKS powerCallbacks;
    ACX_CIRCUIT_PNPPOWER_CALLBACKS_INIT(&powerCallbacks);
    // CircuitPowerCallback is overloaded; each assignment takes the overload whose signature
    // matches the member, so PowerUp and PowerDown share one, and Prepare and Release each get the
    // one with their resource lists.
    powerCallbacks.EvtAcxCircuitPowerUp = CircuitPowerCallback;
    powerCallbacks.EvtAcxCircuitPowerDown = CircuitPowerCallback;
    powerCallbacks.EvtAcxCircuitPrepareHardware = CircuitPowerCallback;
    powerCallbacks.EvtAcxCircuitReleaseHardware = CircuitPowerCallback;
    AcxCircuitInitSetAcxCircuitPnpPowerCallbacks(circuitInit, &powerCallbacks);

    status = AcxCircuitInitAssignAcxCreateStreamCallback(circuitInit, CircuitCreateStream);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(traits.TraceUnit, 13, CvStatus(status));
        AcxCircuitInitFree(circuitInit);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    ACXCIRCUIT circuit = nullptr;
    status = AcxCircuitCreate(Device, &attributes, &circuitInit, &circuit);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(traits.TraceUnit, 14, CvStatus(status));
        AcxCircuitInitFree(circuitInit);
        return status;
    }

    // Pins, lists and formats are parented to the circuit: deleting it takes them all.
    ACXPIN pins[2] = {nullptr, nullptr};
    // The streaming pin fills pins[0] and the bridge pin pins[1]; these two failures add no trace
    // here, and a bridge pin failure is traced as event 10 inside CreateBridgePin.
    status = CreateStreamingPin(Device, circuit, &pins[0], Direction);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(circuit);
        return status;
    }
    status = CreateBridgePin(circuit, &pins[1], Direction);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(circuit);
        return status;
    }
    // Both pins go to the circuit in one call, streaming pin first; the count 2 must match the
    // array.
    status = AcxCircuitAddPins(circuit, pins, 2);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(traits.TraceUnit, 15, CvStatus(status));
        WdfObjectDelete(circuit);
        return status;
    }

    CV_TRACE(traits.TraceUnit, 16);
    *Circuit = circuit;
    return STATUS_SUCCESS;
}

} // namespace

// PASSIVE_LEVEL; no lock.
NTSTATUS CreateRenderCircuit(WDFDEVICE Device, ACXCIRCUIT* Circuit) {
    // Wrapper that fixes the direction; all the work and its failure handling are in
    // CreateCircuit.
    return CreateCircuit(Device, Circuit, CvCircuitRender);
}

// PASSIVE_LEVEL; no lock.
NTSTATUS CreateCaptureCircuit(WDFDEVICE Device, ACXCIRCUIT* Circuit) {
    // Same as the render wrapper with the capture direction, which picks the capture traits, pins
    // and format lists.
    return CreateCircuit(Device, Circuit, CvCircuitCapture);
}

// Any IRQL the class extension uses; touches nothing.
NTSTATUS CircuitPowerCallback(WDFDEVICE Device, ACXCIRCUIT Circuit, WDF_POWER_DEVICE_STATE State) {
    // Power-up and power-down return success with no work, so no power transition of the circuit
    // can fail.
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Circuit);
    UNREFERENCED_PARAMETER(State);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; touches nothing.
NTSTATUS CircuitPowerCallback(WDFDEVICE Device, ACXCIRCUIT Circuit, WDFCMRESLIST ResourcesRaw,
                              WDFCMRESLIST ResourcesTranslated) {
    // Prepare-hardware overload: both resource lists are ignored and preparation always succeeds.
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Circuit);
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; touches nothing.
NTSTATUS CircuitPowerCallback(WDFDEVICE Device, ACXCIRCUIT Circuit, WDFCMRESLIST ResourcesTranslated) {
    // Release-hardware overload, given only the translated list; releasing likewise always
    // succeeds.
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Circuit);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    return STATUS_SUCCESS;
}
