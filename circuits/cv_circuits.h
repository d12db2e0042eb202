// The render and capture circuits with their streaming and bridge pins and format lists.
#pragma once

// The platform's headers, in the order its kit wants them.
#include <ntddk.h>
#include <wdf.h>
#include <acx.h>

enum CvCircuitDirection : ULONG { CvCircuitRender = 0, CvCircuitCapture = 1 };

// PASSIVE_LEVEL. On success *Circuit holds the new circuit; otherwise null.
NTSTATUS CreateRenderCircuit(WDFDEVICE Device, ACXCIRCUIT* Circuit);
NTSTATUS CreateCaptureCircuit(WDFDEVICE Device, ACXCIRCUIT* Circuit);
NTSTATUS CreateStreamingPin(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN* Pin, CvCircuitDirection Direction);
NTSTATUS CreateBridgePin(ACXCIRCUIT Circuit, ACXPIN* Pin, CvCircuitDirection Direction);
NTSTATUS AssignPinFormatLists(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN Pin, CvCircuitDirection Direction);
EVT_ACX_PIN_SET_DATAFORMAT RefusePinDataFormat;

// The circuits' PnP and power callbacks: the cable has no hardware to power or prepare, so every
// transition succeeds. One name for all four members of ACX_CIRCUIT_PNPPOWER_CALLBACKS.
EVT_ACX_CIRCUIT_POWER_UP CircuitPowerCallback; // also serves EvtAcxCircuitPowerDown (same shape)
EVT_ACX_CIRCUIT_PREPARE_HARDWARE CircuitPowerCallback;
EVT_ACX_CIRCUIT_RELEASE_HARDWARE CircuitPowerCallback;
