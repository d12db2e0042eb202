// The audio class extension (ACX 1.1) as the driver uses it: circuits and their init records,
// pins, data formats and format lists, stream init records, real-time streams with their
// callbacks, and the packet-complete notification. Written for this project; every name, type,
// member order and enumeration value follows the extension's reference pages, and
// docs/platform/acx-names.txt records each one with its page (a test holds this file to it).
//
// The kernel, framework and kernel-streaming names come from the headers included below, by
// search path, so this file sits as well on the framework's own headers as on ours. It declares
// ACX names only, plus the one import table through which the routines are reached.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <ksmedia.h>

#include "cv_platform_binding.h"

// Handles. Each is a pointer to a distinct incomplete record, as the platform's handles are.
typedef struct ACXOBJECT__* ACXOBJECT;
// Because each handle type points to its own incomplete record, the compiler rejects passing a pin
// where a circuit is expected, and no handle can be dereferenced by code that includes this file.
typedef struct ACXCIRCUIT__* ACXCIRCUIT;
typedef struct ACXTARGETCIRCUIT__* ACXTARGETCIRCUIT;
typedef struct ACXPIN__* ACXPIN;
typedef struct ACXSTREAM__* ACXSTREAM;
typedef struct ACXDATAFORMAT__* ACXDATAFORMAT;
typedef struct ACXDATAFORMATLIST__* ACXDATAFORMATLIST;
typedef struct ACXOBJECTBAG__* ACXOBJECTBAG;
// The circuit init record is reached only through this pointer. AcxCircuitCreate takes the address
// of the caller's pointer (PACXCIRCUIT_INIT*), so the routine can read and change the caller's
// variable.
typedef struct ACXCIRCUIT_INIT* PACXCIRCUIT_INIT;
// Like the circuit init, the stream init is passed by value to the AcxStreamInit... routines.
// AcxRtStreamCreate takes its address instead.
typedef struct ACXSTREAM_INIT* PACXSTREAM_INIT;

// Records the driver names only by pointer, inside records it does fill; never defined here.
typedef struct _ACX_PROPERTY_ITEM* PACX_PROPERTY_ITEM;
// With only these pointer types declared, code that includes this file can pass null or a pointer
// it got elsewhere in ACX_PIN_CONFIG's Properties and Methods, but cannot build or read the items.
typedef struct _ACX_METHOD_ITEM* PACX_METHOD_ITEM;
typedef struct _ACX_MICROPHONE_CONFIG* PACX_MICROPHONE_CONFIG;
// The jack-sink record is likewise reached only through the pin's EvtAcxPinRetrieveJackSinkInfo
// callback.
typedef struct _ACX_JACK_SINK_INFORMATION* PACX_JACK_SINK_INFORMATION;

// ---- Driver and device ----
typedef struct _ACX_DRIVER_CONFIG {
    // Every record here with a Size member has it set by its _INIT routine to sizeof the record as
    // this file declares it.
    ULONG Size;
    ULONG Flags;
} ACX_DRIVER_CONFIG, *PACX_DRIVER_CONFIG;

// The record is zeroed before Size is written, so Flags starts at zero. Set other members after
// calling the initializer, since the zeroing would wipe anything written earlier.
FORCEINLINE VOID ACX_DRIVER_CONFIG_INIT(PACX_DRIVER_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DRIVER_CONFIG));
    Config->Size = sizeof(ACX_DRIVER_CONFIG);
}

// These parameters are passed to AcxDriverIsVersionAvailable, which returns a BOOLEAN for the
// version they name.
typedef struct _ACX_DRIVER_VERSION_AVAILABLE_PARAMS {
    ULONG Size;
    ULONG MajorVersion;
    ULONG MinorVersion;
} ACX_DRIVER_VERSION_AVAILABLE_PARAMS, *PACX_DRIVER_VERSION_AVAILABLE_PARAMS;

// Writes Size and both version numbers after zeroing. For example, passing CV_ACX_MAJOR_VERSION
// and CV_ACX_MINOR_VERSION asks about 1.1, the version these declarations describe.
FORCEINLINE VOID ACX_DRIVER_VERSION_AVAILABLE_PARAMS_INIT(PACX_DRIVER_VERSION_AVAILABLE_PARAMS Params,
                                                          ULONG MajorVersion, ULONG MinorVersion) {
    RtlZeroMemory(Params, sizeof(ACX_DRIVER_VERSION_AVAILABLE_PARAMS));
    Params->Size = sizeof(ACX_DRIVER_VERSION_AVAILABLE_PARAMS);
    Params->MajorVersion = MajorVersion;
    Params->MinorVersion = MinorVersion;
}

// The scope, level and context belong to the class extension ("internal only"): a driver leaves
// them as the init routine set them.
typedef struct _ACX_DEVICEINIT_CONFIG {
    ULONG Size;
    ULONG Flags;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    PVOID Context;
} ACX_DEVICEINIT_CONFIG, *PACX_DEVICEINIT_CONFIG;

// After the zeroing, Flags is zero and Context is null, and the scope and level hold the zero
// value of their framework enumerations. Per the note above, a driver keeps those values.
FORCEINLINE VOID ACX_DEVICEINIT_CONFIG_INIT(PACX_DEVICEINIT_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DEVICEINIT_CONFIG));
    Config->Size = sizeof(ACX_DEVICEINIT_CONFIG);
}

// The reference pages name the context length without giving its value; this is ours.
#define ACX_DEVICE_CONFIG_CONTEXT_SIZE 4

// The record's size depends on ACX_DEVICE_CONFIG_CONTEXT_SIZE, so changing that macro changes
// sizeof(ACX_DEVICE_CONFIG) and the Size the initializer writes.
typedef struct _ACX_DEVICE_CONFIG {
    ULONG Size;
    ULONG Flags;
    // The initializer leaves all four context slots null.
    PVOID Context[ACX_DEVICE_CONFIG_CONTEXT_SIZE];
} ACX_DEVICE_CONFIG, *PACX_DEVICE_CONFIG;

// Zeroes Flags and every context slot, then sets Size.
FORCEINLINE VOID ACX_DEVICE_CONFIG_INIT(PACX_DEVICE_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DEVICE_CONFIG));
    Config->Size = sizeof(ACX_DEVICE_CONFIG);
}

// ---- Circuits ----
typedef enum _ACX_CIRCUIT_TYPE {
    // The values run from 0, and the Maximum entry is one past the last type, so 0 to 2 name the
    // circuit types.
    AcxCircuitTypeOther = 0,
    AcxCircuitTypeRender = 1,
    AcxCircuitTypeCapture = 2,
    AcxCircuitTypeMaximum = 3,
} ACX_CIRCUIT_TYPE,
    *PACX_CIRCUIT_TYPE;

// Each callback comes as a function type (EVT_...) plus a pointer to it (PFN_...). A driver can
// declare its handler with the function type, so a signature that does not match fails to compile
// rather than being cast.
typedef NTSTATUS EVT_ACX_CIRCUIT_PREPARE_HARDWARE(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                                  WDFCMRESLIST ResourcesRaw,
                                                  WDFCMRESLIST ResourcesTranslated);
// The pointer form is what the PnP and power callbacks record stores.
typedef EVT_ACX_CIRCUIT_PREPARE_HARDWARE* PFN_ACX_CIRCUIT_PREPARE_HARDWARE;
typedef NTSTATUS EVT_ACX_CIRCUIT_RELEASE_HARDWARE(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                                  WDFCMRESLIST ResourcesTranslated);
typedef EVT_ACX_CIRCUIT_RELEASE_HARDWARE* PFN_ACX_CIRCUIT_RELEASE_HARDWARE;
typedef NTSTATUS EVT_ACX_CIRCUIT_POWER_UP(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                          WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_ACX_CIRCUIT_POWER_UP* PFN_ACX_CIRCUIT_POWER_UP;
typedef NTSTATUS EVT_ACX_CIRCUIT_POWER_DOWN(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                            WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_ACX_CIRCUIT_POWER_DOWN* PFN_ACX_CIRCUIT_POWER_DOWN;

// Filled by the driver and handed to AcxCircuitInitSetAcxCircuitPnpPowerCallbacks along with the
// circuit init record.
typedef struct _ACX_CIRCUIT_PNPPOWER_CALLBACKS {
    ULONG Size;
    PFN_ACX_CIRCUIT_PREPARE_HARDWARE EvtAcxCircuitPrepareHardware;
    PFN_ACX_CIRCUIT_RELEASE_HARDWARE EvtAcxCircuitReleaseHardware;
    PFN_ACX_CIRCUIT_POWER_UP EvtAcxCircuitPowerUp;
    PFN_ACX_CIRCUIT_POWER_DOWN EvtAcxCircuitPowerDown;
} ACX_CIRCUIT_PNPPOWER_CALLBACKS, *PACX_CIRCUIT_PNPPOWER_CALLBACKS;

// All four callback pointers start null, so a driver sets only the handlers it has.
FORCEINLINE VOID ACX_CIRCUIT_PNPPOWER_CALLBACKS_INIT(PACX_CIRCUIT_PNPPOWER_CALLBACKS PnpPowerCallbacks) {
    RtlZeroMemory(PnpPowerCallbacks, sizeof(ACX_CIRCUIT_PNPPOWER_CALLBACKS));
    PnpPowerCallbacks->Size = sizeof(ACX_CIRCUIT_PNPPOWER_CALLBACKS);
}

// StreamInit is the record that the AcxStreamInitAssign... routines and
// AcxStreamInitSetAcxRtStreamSupportsNotifications take, and whose address AcxRtStreamCreate
// takes. The callback is registered through AcxCircuitInitAssignAcxCreateStreamCallback.
typedef NTSTATUS EVT_ACX_CIRCUIT_CREATE_STREAM(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN Pin,
                                               PACXSTREAM_INIT StreamInit, ACXDATAFORMAT StreamFormat,
                                               const GUID* SignalProcessingMode, ACXOBJECTBAG VarArguments);
typedef EVT_ACX_CIRCUIT_CREATE_STREAM* PFN_ACX_CIRCUIT_CREATE_STREAM;

// ---- Pins ----
typedef enum _ACX_PIN_TYPE {
    // As with the circuit type, Maximum is one past the last pin type, and the zero value is
    // Other.
    AcxPinTypeOther = 0,
    AcxPinTypeSink = 1,
    AcxPinTypeSource = 2,
    AcxPinTypeMaximum = 3,
} ACX_PIN_TYPE,
    *PACX_PIN_TYPE;

// The zero value, None, is what a zeroed pin configuration holds.
typedef enum _ACX_PIN_COMMUNICATION {
    AcxPinCommunicationNone = 0,
    AcxPinCommunicationSink = 1,
    AcxPinCommunicationSource = 2,
    AcxPinCommunicationMaximum = 3,
} ACX_PIN_COMMUNICATION,
    *PACX_PIN_COMMUNICATION;

// Four qualifiers, 0 to 3, precede the Maximum entry. A zeroed pin configuration holds Unknown.
typedef enum _ACX_PIN_QUALIFIER {
    AcxPinQualifierUnknown = 0,
    AcxPinQualifierBridgeA = 1,
    AcxPinQualifierBridgeB = 2,
    AcxPinQualifierBridgeDevice = 3,
    AcxPinQualifierMaximum = 4,
} ACX_PIN_QUALIFIER,
    *PACX_PIN_QUALIFIER;

// Receives the pin and the data format handle. Its NTSTATUS is the callback's answer to the
// format.
typedef NTSTATUS EVT_ACX_PIN_SET_DATAFORMAT(ACXPIN Pin, ACXDATAFORMAT DataFormat);
typedef EVT_ACX_PIN_SET_DATAFORMAT* PFN_ACX_PIN_SET_DATAFORMAT;
// The name arrives as a counted UNICODE_STRING, not a terminated string.
typedef NTSTATUS EVT_ACX_PIN_RETRIEVE_NAME(ACXPIN Pin, PUNICODE_STRING Name);
typedef EVT_ACX_PIN_RETRIEVE_NAME* PFN_ACX_PIN_RETRIEVE_NAME;
typedef NTSTATUS EVT_ACX_PIN_RETRIEVE_JACK_SINK_INFO(ACXPIN Pin, PACX_JACK_SINK_INFORMATION SinkInfo);
typedef EVT_ACX_PIN_RETRIEVE_JACK_SINK_INFO* PFN_ACX_PIN_RETRIEVE_JACK_SINK_INFO;
// The request is the framework's WDFREQUEST, spelled as its handle type is made so that this
// file needs no framework name beyond those the driver already uses.
typedef VOID EVT_ACX_OBJECT_PROCESS_REQUEST(ACXOBJECT Object, struct WDFREQUEST__* Request);
// Used for the pin's jack-request member, EvtAcxPinProcessJackRequest, which takes the pin as a
// generic ACXOBJECT.
typedef EVT_ACX_OBJECT_PROCESS_REQUEST* PFN_ACX_OBJECT_PROCESS_REQUEST;
// The connect, disconnect and format-change callbacks share one parameter list: the pin, the
// circuit on the other side and that circuit's pin id.
typedef VOID EVT_ACX_PIN_CONNECTED(ACXPIN Pin, ACXTARGETCIRCUIT TargetCircuit, ULONG TargetPinId);
typedef EVT_ACX_PIN_CONNECTED* PFN_ACX_PIN_CONNECTED;
typedef VOID EVT_ACX_PIN_DISCONNECTED(ACXPIN Pin, ACXTARGETCIRCUIT TargetCircuit, ULONG TargetPinId);
typedef EVT_ACX_PIN_DISCONNECTED* PFN_ACX_PIN_DISCONNECTED;
typedef VOID EVT_ACX_PIN_DATAFORMAT_CHANGE_NOTIFICATION(ACXPIN Pin, ACXTARGETCIRCUIT TargetCircuit,
                                                        ULONG TargetPinId);
typedef EVT_ACX_PIN_DATAFORMAT_CHANGE_NOTIFICATION* PFN_ACX_PIN_DATAFORMAT_CHANGE_NOTIFICATION;

// The PinCallbacks member of ACX_PIN_CONFIG points to this record. The configuration holds only
// the pointer, not a copy of the record.
typedef struct _ACX_PIN_CALLBACKS {
    ULONG Size;
    PFN_ACX_PIN_SET_DATAFORMAT EvtAcxPinSetDataFormat;
    PFN_ACX_PIN_RETRIEVE_NAME EvtAcxPinRetrieveName;
    PFN_ACX_PIN_RETRIEVE_JACK_SINK_INFO EvtAcxPinRetrieveJackSinkInfo;
    PFN_ACX_OBJECT_PROCESS_REQUEST EvtAcxPinProcessJackRequest;
    PFN_ACX_PIN_CONNECTED EvtAcxPinConnected;
    PFN_ACX_PIN_DISCONNECTED EvtAcxPinDisconnected;
    PFN_ACX_PIN_DATAFORMAT_CHANGE_NOTIFICATION EvtAcxPinDataFormatChangeNotification;
} ACX_PIN_CALLBACKS, *PACX_PIN_CALLBACKS;

// Every callback starts null, and Size is set after the zeroing.
FORCEINLINE VOID ACX_PIN_CALLBACKS_INIT(PACX_PIN_CALLBACKS PinCallbacks) {
    RtlZeroMemory(PinCallbacks, sizeof(ACX_PIN_CALLBACKS));
    PinCallbacks->Size = sizeof(ACX_PIN_CALLBACKS);
}

// Passed to AcxPinCreate together with the circuit the pin belongs to. The resulting pins are then
// added with AcxCircuitAddPins.
typedef struct _ACX_PIN_CONFIG {
    ULONG Size;
    ULONG Flags;
    ULONG Id;
    ACX_PIN_TYPE Type;
    ACX_PIN_COMMUNICATION Communication;
    ACX_PIN_QUALIFIER Qualifier;
    const GUID* Category;
    const GUID* Name;
    PACX_PIN_CALLBACKS PinCallbacks;
    // Each count sits before the array pointer it counts, in the order the reference pages give.
    ULONG PropertiesCount;
    ULONG MethodsCount;
    PACX_PROPERTY_ITEM Properties;
    PACX_METHOD_ITEM Methods;
    // The union has a single member, reached as u.MicrophoneConfig.
    union {
        PACX_MICROPHONE_CONFIG MicrophoneConfig;
    } u;
    // Before reading or relying on this member against a running extension,
    // ACX_IS_FIELD_AVAILABLE(ACX_PIN_CONFIG, MaxStreams) tells whether that extension's record
    // reaches it.
    ULONG MaxStreams; // read by ACX 1.1 and later only
} ACX_PIN_CONFIG, *PACX_PIN_CONFIG;

// The id that lets the class extension number the pins in the order they are added, and the only
// one it accepts. The reference pages do not give its value; all ones is ours.
#define AcxPinIdDefault ((ULONG)0xFFFFFFFF)

// After zeroing, Type, Communication and Qualifier hold 0, which is Other, None and Unknown.
// Category, Name, PinCallbacks and both arrays are null, and MaxStreams is 0. Only Size and Id are
// set.
FORCEINLINE VOID ACX_PIN_CONFIG_INIT_ID(PACX_PIN_CONFIG Config, ULONG Id) {
    RtlZeroMemory(Config, sizeof(ACX_PIN_CONFIG));
    Config->Size = sizeof(ACX_PIN_CONFIG);
    Config->Id = Id;
}

// The argument is parenthesised so that any expression passed as Config binds as one operand.
#define ACX_PIN_CONFIG_INIT(Config) ACX_PIN_CONFIG_INIT_ID((Config), AcxPinIdDefault)

// ---- Data formats and lists ----
typedef enum _ACX_DATAFORMAT_TYPE {
    // KsFormat is the only format type, so Maximum is 1.
    AcxDataFormatKsFormat = 0,
    AcxDataFormatMaximum = 1,
} ACX_DATAFORMAT_TYPE,
    *PACX_DATAFORMAT_TYPE;

typedef struct _ACX_DATAFORMAT_CONFIG {
    ULONG Size;
    ULONG Flags;
    ACX_DATAFORMAT_TYPE Type;
    union {
        // The pointer is untyped because the KSDATAFORMAT and the wave format behind it vary in
        // length.
        PVOID KsFormat; // a KSDATAFORMAT and the wave format that follows it
    } u;
} ACX_DATAFORMAT_CONFIG, *PACX_DATAFORMAT_CONFIG;

// Stores the caller's pointer itself; the format bytes are not copied by this routine.
FORCEINLINE VOID ACX_DATAFORMAT_CONFIG_INIT_KS(PACX_DATAFORMAT_CONFIG Config, PVOID Format) {
    RtlZeroMemory(Config, sizeof(ACX_DATAFORMAT_CONFIG));
    Config->Size = sizeof(ACX_DATAFORMAT_CONFIG);
    Config->Type = AcxDataFormatKsFormat;
    Config->u.KsFormat = Format;
}

// Holds only Size and Flags. The list created from it takes formats through
// AcxDataFormatListAddDataFormat, and its default through
// AcxDataFormatListAssignDefaultDataFormat.
typedef struct _ACX_DATAFORMAT_LIST_CONFIG {
    ULONG Size;
    ULONG Flags;
} ACX_DATAFORMAT_LIST_CONFIG, *PACX_DATAFORMAT_LIST_CONFIG;

// Leaves Flags zero after setting Size.
FORCEINLINE VOID ACX_DATAFORMAT_LIST_CONFIG_INIT(PACX_DATAFORMAT_LIST_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DATAFORMAT_LIST_CONFIG));
    Config->Size = sizeof(ACX_DATAFORMAT_LIST_CONFIG);
}

// ---- Streams ----
typedef struct _ACXDRMRIGHTS {
    // The assign-DRM-content-id callback receives this record by pointer along with the content
    // id.
    LONG CopyProtect;
    ULONG Reserved;
    LONG DigitalOutputDisable;
} ACXDRMRIGHTS, *PACXDRMRIGHTS;

// A packet is the region at RtPacketOffset within the memory that RtPacketBuffer describes,
// RtPacketSize bytes long.
typedef struct _ACX_RTPACKET {
    ULONG Size;
    WDF_MEMORY_DESCRIPTOR RtPacketBuffer;
    ULONG RtPacketOffset;
    ULONG RtPacketSize;
} ACX_RTPACKET, *PACX_RTPACKET;

// Zeroes the descriptor, offset and size, and sets Size only.
FORCEINLINE VOID ACX_RTPACKET_INIT(PACX_RTPACKET RtPacket) {
    RtlZeroMemory(RtPacket, sizeof(ACX_RTPACKET));
    RtPacket->Size = sizeof(ACX_RTPACKET);
}

// Every stream state callback takes just the stream and returns an NTSTATUS.
typedef NTSTATUS EVT_ACX_STREAM_PREPARE_HARDWARE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_PREPARE_HARDWARE* PFN_ACX_STREAM_PREPARE_HARDWARE;
typedef NTSTATUS EVT_ACX_STREAM_RELEASE_HARDWARE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_RELEASE_HARDWARE* PFN_ACX_STREAM_RELEASE_HARDWARE;
typedef NTSTATUS EVT_ACX_STREAM_RUN(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_RUN* PFN_ACX_STREAM_RUN;
typedef NTSTATUS EVT_ACX_STREAM_PAUSE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_PAUSE* PFN_ACX_STREAM_PAUSE;
typedef NTSTATUS EVT_ACX_STREAM_ASSIGN_DRM_CONTENT_ID(ACXSTREAM Stream, ULONG ContentId,
                                                      PACXDRMRIGHTS DrmRights);
typedef EVT_ACX_STREAM_ASSIGN_DRM_CONTENT_ID* PFN_ACX_STREAM_ASSIGN_DRM_CONTENT_ID;

// Handed to AcxStreamInitAssignAcxStreamCallbacks on the stream init record before
// AcxRtStreamCreate takes that record.
typedef struct _ACX_STREAM_CALLBACKS {
    ULONG Size;
    PFN_ACX_STREAM_PREPARE_HARDWARE EvtAcxStreamPrepareHardware;
    PFN_ACX_STREAM_RELEASE_HARDWARE EvtAcxStreamReleaseHardware;
    PFN_ACX_STREAM_RUN EvtAcxStreamRun;
    PFN_ACX_STREAM_PAUSE EvtAcxStreamPause;
    PFN_ACX_STREAM_ASSIGN_DRM_CONTENT_ID EvtAcxStreamAssignDrmContentId;
} ACX_STREAM_CALLBACKS, *PACX_STREAM_CALLBACKS;

// All five callbacks start null.
FORCEINLINE VOID ACX_STREAM_CALLBACKS_INIT(PACX_STREAM_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_STREAM_CALLBACKS));
    Callbacks->Size = sizeof(ACX_STREAM_CALLBACKS);
}

// Both results come back through the two out pointers; the NTSTATUS reports whether they were
// written.
typedef NTSTATUS EVT_ACX_STREAM_GET_HW_LATENCY(ACXSTREAM Stream, ULONG* FifoSize, ULONG* Delay);
typedef EVT_ACX_STREAM_GET_HW_LATENCY* PFN_ACX_STREAM_GET_HW_LATENCY;
// The callback returns the packet array through *Packets for PacketCount packets of PacketSize
// bytes. The free callback takes an array pointer and count of the same types.
typedef NTSTATUS EVT_ACX_STREAM_ALLOCATE_RTPACKETS(ACXSTREAM Stream, ULONG PacketCount, ULONG PacketSize,
                                                   PACX_RTPACKET* Packets);
typedef EVT_ACX_STREAM_ALLOCATE_RTPACKETS* PFN_ACX_STREAM_ALLOCATE_RTPACKETS;
typedef VOID EVT_ACX_STREAM_FREE_RTPACKETS(ACXSTREAM Stream, PACX_RTPACKET Packets, ULONG PacketCount);
typedef EVT_ACX_STREAM_FREE_RTPACKETS* PFN_ACX_STREAM_FREE_RTPACKETS;
// EosPacketLength goes with Flags for the packet being set.
typedef NTSTATUS EVT_ACX_STREAM_SET_RENDER_PACKET(ACXSTREAM Stream, ULONG Packet, ULONG Flags,
                                                  ULONG EosPacketLength);
typedef EVT_ACX_STREAM_SET_RENDER_PACKET* PFN_ACX_STREAM_SET_RENDER_PACKET;
typedef NTSTATUS EVT_ACX_STREAM_GET_CURRENT_PACKET(ACXSTREAM Stream, PULONG CurrentPacket);
typedef EVT_ACX_STREAM_GET_CURRENT_PACKET* PFN_ACX_STREAM_GET_CURRENT_PACKET;
// Returns three results through pointers: the last captured packet, its start time on the
// performance counter, and whether more data waits.
typedef NTSTATUS EVT_ACX_STREAM_GET_CAPTURE_PACKET(ACXSTREAM Stream, PULONG LastCapturePacket,
                                                   PULONGLONG QPCPacketStart, PBOOLEAN MoreData);
typedef EVT_ACX_STREAM_GET_CAPTURE_PACKET* PFN_ACX_STREAM_GET_CAPTURE_PACKET;
// The position is counted in blocks, paired with the performance-counter time it was taken.
typedef NTSTATUS EVT_ACX_STREAM_GET_PRESENTATION_POSITION(ACXSTREAM Stream, PULONGLONG PositionInBlocks,
                                                          PULONGLONG QPCPosition);
typedef EVT_ACX_STREAM_GET_PRESENTATION_POSITION* PFN_ACX_STREAM_GET_PRESENTATION_POSITION;

// Handed to AcxStreamInitAssignAcxRtStreamCallbacks. It is separate from ACX_STREAM_CALLBACKS,
// which covers the state changes.
typedef struct _ACX_RT_STREAM_CALLBACKS {
    ULONG Size;
    PFN_ACX_STREAM_GET_HW_LATENCY EvtAcxStreamGetHwLatency;
    PFN_ACX_STREAM_ALLOCATE_RTPACKETS EvtAcxStreamAllocateRtPackets;
    PFN_ACX_STREAM_FREE_RTPACKETS EvtAcxStreamFreeRtPackets;
    PFN_ACX_STREAM_SET_RENDER_PACKET EvtAcxStreamSetRenderPacket;
    PFN_ACX_STREAM_GET_CURRENT_PACKET EvtAcxStreamGetCurrentPacket;
    PFN_ACX_STREAM_GET_CAPTURE_PACKET EvtAcxStreamGetCapturePacket;
    PFN_ACX_STREAM_GET_PRESENTATION_POSITION EvtAcxStreamGetPresentationPosition;
} ACX_RT_STREAM_CALLBACKS, *PACX_RT_STREAM_CALLBACKS;

// Sets Size after zeroing, so all seven callbacks start null.
FORCEINLINE VOID ACX_RT_STREAM_CALLBACKS_INIT(PACX_RT_STREAM_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_RT_STREAM_CALLBACKS));
    Callbacks->Size = sizeof(ACX_RT_STREAM_CALLBACKS);
}

// ---- Class-extension routines (bound as class "Acx" 1.1) ----
#define CV_ACX_FUNCTION_LIST(X)                                                                              \
    X(NTSTATUS, AcxDriverInitialize, (WDFDRIVER Driver, PACX_DRIVER_CONFIG DriverConfig),                    \
      (Driver, DriverConfig))                                                                                \
    X(BOOLEAN, AcxDriverIsVersionAvailable,                                                                  \
      (WDFDRIVER Driver, PACX_DRIVER_VERSION_AVAILABLE_PARAMS VersionAvailableParams),                       \
      (Driver, VersionAvailableParams))                                                                      \
    X(NTSTATUS, AcxDeviceInitInitialize, (PWDFDEVICE_INIT DeviceInit, PACX_DEVICEINIT_CONFIG Config),        \
      (DeviceInit, Config))                                                                                  \
    X(NTSTATUS, AcxDeviceInitialize, (WDFDEVICE Device, PACX_DEVICE_CONFIG DeviceConfig),                    \
      (Device, DeviceConfig))                                                                                \
    X(NTSTATUS, AcxDeviceAddCircuit, (WDFDEVICE Device, ACXCIRCUIT Circuit), (Device, Circuit))              \
    X(NTSTATUS, AcxDeviceRemoveCircuit, (WDFDEVICE Device, ACXCIRCUIT Circuit), (Device, Circuit))           \
    X(PACXCIRCUIT_INIT, AcxCircuitInitAllocate, (WDFDEVICE Device), (Device))                                \
    X(VOID, AcxCircuitInitFree, (PACXCIRCUIT_INIT CircuitInit), (CircuitInit))                               \
    X(VOID, AcxCircuitInitSetComponentId, (PACXCIRCUIT_INIT CircuitInit, const GUID* ComponentId),           \
      (CircuitInit, ComponentId))                                                                            \
    X(NTSTATUS, AcxCircuitInitAssignName, (PACXCIRCUIT_INIT CircuitInit, PCUNICODE_STRING CircuitName),      \
      (CircuitInit, CircuitName))                                                                            \
    X(VOID, AcxCircuitInitSetCircuitType, (PACXCIRCUIT_INIT CircuitInit, ACX_CIRCUIT_TYPE CircuitType),      \
      (CircuitInit, CircuitType))                                                                            \
    X(VOID, AcxCircuitInitSetAcxCircuitPnpPowerCallbacks,                                                    \
      (PACXCIRCUIT_INIT CircuitInit, PACX_CIRCUIT_PNPPOWER_CALLBACKS EvtPnpPowerCallbacks),                  \
      (CircuitInit, EvtPnpPowerCallbacks))                                                                   \
    X(NTSTATUS, AcxCircuitInitAssignAcxCreateStreamCallback,                                                 \
      (PACXCIRCUIT_INIT CircuitInit, PFN_ACX_CIRCUIT_CREATE_STREAM EvtCircuitCreateStream),                  \
      (CircuitInit, EvtCircuitCreateStream))                                                                 \
    X(NTSTATUS, AcxCircuitCreate,                                                                            \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACXCIRCUIT_INIT * Config,                       \
       ACXCIRCUIT * Circuit),                                                                                \
      (Device, Attributes, Config, Circuit))                                                                 \
    X(NTSTATUS, AcxPinCreate,                                                                                \
      (ACXCIRCUIT Circuit, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_PIN_CONFIG Config, ACXPIN * Pin),         \
      (Circuit, Attributes, Config, Pin))                                                                    \
    X(NTSTATUS, AcxCircuitAddPins, (ACXCIRCUIT Circuit, ACXPIN * Pins, ULONG PinsCount),                     \
      (Circuit, Pins, PinsCount))                                                                            \
    X(ACXDATAFORMATLIST, AcxPinGetRawDataFormatList, (ACXPIN AcxPin), (AcxPin))                              \
    X(NTSTATUS, AcxDataFormatListCreate,                                                                     \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_DATAFORMAT_LIST_CONFIG Config,              \
       ACXDATAFORMATLIST * DataFormatList),                                                                  \
      (Device, Attributes, Config, DataFormatList))                                                          \
    X(NTSTATUS, AcxPinAssignModeDataFormatList,                                                              \
      (ACXPIN AcxPin, const GUID* SignalProcessingMode, ACXDATAFORMATLIST DataFormatList),                   \
      (AcxPin, SignalProcessingMode, DataFormatList))                                                        \
    X(NTSTATUS, AcxDataFormatCreate,                                                                         \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_DATAFORMAT_CONFIG Config,                   \
       ACXDATAFORMAT * DataFormat),                                                                          \
      (Device, Attributes, Config, DataFormat))                                                              \
    X(NTSTATUS, AcxDataFormatListAddDataFormat,                                                              \
      (ACXDATAFORMATLIST AcxDataFormatList, ACXDATAFORMAT AcxDataFormat),                                    \
      (AcxDataFormatList, AcxDataFormat))                                                                    \
    X(NTSTATUS, AcxDataFormatListAssignDefaultDataFormat,                                                    \
      (ACXDATAFORMATLIST AcxDataFormatList, ACXDATAFORMAT AcxDataFormat),                                    \
      (AcxDataFormatList, AcxDataFormat))                                                                    \
    X(PVOID, AcxDataFormatGetWaveFormatEx, (ACXDATAFORMAT DataFormat), (DataFormat))                         \
    X(PVOID, AcxDataFormatGetWaveFormatExtensible, (ACXDATAFORMAT DataFormat), (DataFormat))                 \
    X(NTSTATUS, AcxStreamInitAssignAcxStreamCallbacks,                                                       \
      (PACXSTREAM_INIT StreamInit, PACX_STREAM_CALLBACKS StreamCallbacks), (StreamInit, StreamCallbacks))    \
    X(NTSTATUS, AcxStreamInitAssignAcxRtStreamCallbacks,                                                     \
      (PACXSTREAM_INIT StreamInit, PACX_RT_STREAM_CALLBACKS RtStreamCallbacks),                              \
      (StreamInit, RtStreamCallbacks))                                                                       \
    X(VOID, AcxStreamInitSetAcxRtStreamSupportsNotifications, (PACXSTREAM_INIT StreamInit), (StreamInit))    \
    X(NTSTATUS, AcxRtStreamCreate,                                                                           \
      (WDFDEVICE Device, ACXCIRCUIT Circuit, PWDF_OBJECT_ATTRIBUTES Attributes, PACXSTREAM_INIT * Config,    \
       ACXSTREAM * Stream),                                                                                  \
      (Device, Circuit, Attributes, Config, Stream))                                                         \
    X(NTSTATUS, AcxRtStreamNotifyPacketComplete,                                                             \
      (ACXSTREAM Stream, ULONGLONG CompletedPacket, ULONGLONG QPCCompletion),                                \
      (Stream, CompletedPacket, QPCCompletion))

// Each X entry gives the return type, the routine's name, its typed parameters and the same names
// as call arguments. The one list feeds both this table declaration and the forwarders below, so
// adding a routine takes one new entry.
CV_DECLARE_IMPORT_TABLE(CV_ACX_FUNCTIONS, CV_ACX_FUNCTION_LIST)
CV_EXTERN_C const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL;
// The table is bound by this class name and the two version numbers, matching the "Acx" 1.1 in the
// section heading.
#define CV_ACX_LIBRARY_NAME "Acx"
#define CV_ACX_MAJOR_VERSION 1
// ACX_IS_FIELD_AVAILABLE compares the running table's MinorVersion with this value. For example, a
// running minor version of 0 leaves the answer to the recorded size of the type, which must reach
// FIELD_OFFSET of the member plus its size.
#define CV_ACX_MINOR_VERSION 1

#ifndef CV_SYSTEM_SIDE
// Expands CV_DEFINE_FORWARDER_ACX once per entry, only when CV_SYSTEM_SIDE is not defined. The
// call-argument list is used only by this expansion.
CV_ACX_FUNCTION_LIST(CV_DEFINE_FORWARDER_ACX)

// True when the running ACX is not older than these declarations or its own record of the type
// reaches past the member.
#define ACX_IS_FIELD_AVAILABLE(StructName, FieldName)                                                        \
    (AcxFunctions->MinorVersion >= CV_ACX_MINOR_VERSION ||                                                   \
     AcxFunctions->RecordSizes[CV_RECORD_INDEX_##StructName] >=                                              \
         (ULONG)FIELD_OFFSET(StructName, FieldName) + sizeof(((StructName*)nullptr)->FieldName))
#endif // CV_SYSTEM_SIDE
