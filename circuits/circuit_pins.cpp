// The two pins of a circuit: the streaming pin on which the audio stack opens streams, and the
// bridge pin that stands for the endpoint's physical connection.
#include "cv_circuits.h"
#include "../builds/build_identity.h"
#include "../diagnostics/cv_diagnostics.h"

namespace {

// Streams per streaming pin; they match the device's slots (slot 0 render, slots 1 to 4 capture).
constexpr ULONG RenderPinMaxStreams = 1;
constexpr ULONG CapturePinMaxStreams = 4;
// A pin with no stream limit of its own, and what a streaming pin passes to a class extension that
// does not read the limit.
constexpr ULONG PinStreamsUnlimited = 0xFFFFFFFF;

ULONG CircuitTraceUnit(CvCircuitDirection Direction) {
    return Direction == CvCircuitRender ? CvTraceUnitRenderCircuit : CvTraceUnitCaptureCircuit;
}

} // namespace

// PASSIVE_LEVEL; no lock. On failure the pin and whatever lists it got stay parented to the
// circuit, which the caller deletes.
NTSTATUS CreateStreamingPin(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN* Pin, CvCircuitDirection Direction) {
    *Pin = nullptr;

    ACX_PIN_CALLBACKS pinCallbacks;
    ACX_PIN_CALLBACKS_INIT(&pinCallbacks);
    pinCallbacks.EvtAcxPinSetDataFormat = RefusePinDataFormat;

    ACX_PIN_CONFIG pinConfig;
    ACX_PIN_CONFIG_INIT(&pinConfig);
    pinConfig.Type = Direction == CvCircuitRender ? AcxPinTypeSink : AcxPinTypeSource;
    pinConfig.Communication = AcxPinCommunicationSink;
    pinConfig.Category = &KSCATEGORY_AUDIO;
    pinConfig.PinCallbacks = &pinCallbacks;
    // An older class extension does not know the limit; slot reservation alone then keeps the
    // streams to one render and four capture.
    if (ACX_IS_FIELD_AVAILABLE(ACX_PIN_CONFIG, MaxStreams)) {
        pinConfig.MaxStreams = Direction == CvCircuitRender ? RenderPinMaxStreams : CapturePinMaxStreams;
    } else {
        pinConfig.MaxStreams = PinStreamsUnlimited;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Circuit;
    ACXPIN pin = nullptr;
    NTSTATUS status = AcxPinCreate(Circuit, &attributes, &pinConfig, &pin);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AssignPinFormatLists(Device, Circuit, pin, Direction);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Pin = pin;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL; no lock.
NTSTATUS CreateBridgePin(ACXCIRCUIT Circuit, ACXPIN* Pin, CvCircuitDirection Direction) {
    *Pin = nullptr;

    ACX_PIN_CONFIG pinConfig;
    ACX_PIN_CONFIG_INIT(&pinConfig);
    pinConfig.Type = Direction == CvCircuitRender ? AcxPinTypeSource : AcxPinTypeSink;
    pinConfig.Communication = AcxPinCommunicationNone;
    pinConfig.Category = Direction == CvCircuitRender ? &KSNODETYPE_SPEAKER : &KSNODETYPE_LINE_CONNECTOR;
    pinConfig.MaxStreams = PinStreamsUnlimited;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Circuit;
    ACXPIN pin = nullptr;
    NTSTATUS status = AcxPinCreate(Circuit, &attributes, &pinConfig, &pin);
    if (!NT_SUCCESS(status)) {
        CV_TRACE(CircuitTraceUnit(Direction), 10, CvStatus(status));
        return status;
    }
    *Pin = pin;
    return STATUS_SUCCESS;
}

// Any IRQL; touches nothing. A stream's format is fixed when the stream is created, so the pin
// itself never changes format.
NTSTATUS RefusePinDataFormat(ACXPIN Pin, ACXDATAFORMAT DataFormat) {
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_NOT_SUPPORTED;
}
