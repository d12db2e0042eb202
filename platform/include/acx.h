// The audio class extension (ACX 1.1) as the driver uses it: circuits and their init records,
// pins, data formats and format lists, stream init records, real-time streams with their
// callbacks, and the packet-complete notification. Written for this project.
#pragma once

#include "wdf.h"
#include "ksmedia.h"
#include "cv_platform_binding.h"

CV_DECLARE_HANDLE(ACXCIRCUIT);
CV_DECLARE_HANDLE(ACXPIN);
CV_DECLARE_HANDLE(ACXSTREAM);
CV_DECLARE_HANDLE(ACXDATAFORMAT);
CV_DECLARE_HANDLE(ACXDATAFORMATLIST);
CV_DECLARE_HANDLE(ACXOBJECTBAG);
typedef struct ACXCIRCUIT_INIT* PACXCIRCUIT_INIT;
typedef struct ACXSTREAM_INIT* PACXSTREAM_INIT;

// ---- Driver and device ----
typedef struct _ACX_DRIVER_CONFIG {
    ULONG Size;
    ULONG Flags;
} ACX_DRIVER_CONFIG, *PACX_DRIVER_CONFIG;

FORCEINLINE VOID ACX_DRIVER_CONFIG_INIT(PACX_DRIVER_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DRIVER_CONFIG));
    Config->Size = sizeof(ACX_DRIVER_CONFIG);
}

typedef struct _ACX_DRIVER_VERSION_AVAILABLE_PARAMS {
    ULONG Size;
    ULONG MajorVersion;
    ULONG MinorVersion;
} ACX_DRIVER_VERSION_AVAILABLE_PARAMS, *PACX_DRIVER_VERSION_AVAILABLE_PARAMS;

FORCEINLINE VOID ACX_DRIVER_VERSION_AVAILABLE_PARAMS_INIT(PACX_DRIVER_VERSION_AVAILABLE_PARAMS Params,
                                                          ULONG MajorVersion, ULONG MinorVersion) {
    RtlZeroMemory(Params, sizeof(ACX_DRIVER_VERSION_AVAILABLE_PARAMS));
    Params->Size = sizeof(ACX_DRIVER_VERSION_AVAILABLE_PARAMS);
    Params->MajorVersion = MajorVersion;
    Params->MinorVersion = MinorVersion;
}

// The two members after Flags select SDK-defined behaviour; the driver passes fixed values.
typedef struct _ACX_DEVICEINIT_CONFIG {
    ULONG Size;
    ULONG Flags;
    ULONG ConfigValue1;
    ULONG ConfigValue2;
    PVOID Reserved[4];
} ACX_DEVICEINIT_CONFIG, *PACX_DEVICEINIT_CONFIG;

FORCEINLINE VOID ACX_DEVICEINIT_CONFIG_INIT(PACX_DEVICEINIT_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DEVICEINIT_CONFIG));
    Config->Size = sizeof(ACX_DEVICEINIT_CONFIG);
}

typedef struct _ACX_DEVICE_CONFIG {
    ULONG Size;
    ULONG Flags;
} ACX_DEVICE_CONFIG, *PACX_DEVICE_CONFIG;

FORCEINLINE VOID ACX_DEVICE_CONFIG_INIT(PACX_DEVICE_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DEVICE_CONFIG));
    Config->Size = sizeof(ACX_DEVICE_CONFIG);
}

// ---- Circuits ----
typedef enum _ACX_CIRCUIT_TYPE {
    AcxCircuitTypeUnknown = 0,
    AcxCircuitTypeRender = 1,
    AcxCircuitTypeCapture = 2,
    AcxCircuitTypeOther = 3,
} ACX_CIRCUIT_TYPE;

typedef NTSTATUS EVT_ACX_CIRCUIT_POWER_UP(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                          WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_ACX_CIRCUIT_POWER_UP* PFN_ACX_CIRCUIT_POWER_UP;
typedef NTSTATUS EVT_ACX_CIRCUIT_POWER_DOWN(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                            WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_ACX_CIRCUIT_POWER_DOWN* PFN_ACX_CIRCUIT_POWER_DOWN;
typedef NTSTATUS EVT_ACX_CIRCUIT_PREPARE_HARDWARE(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                                  WDFCMRESLIST ResourcesRaw,
                                                  WDFCMRESLIST ResourcesTranslated);
typedef EVT_ACX_CIRCUIT_PREPARE_HARDWARE* PFN_ACX_CIRCUIT_PREPARE_HARDWARE;
typedef NTSTATUS EVT_ACX_CIRCUIT_RELEASE_HARDWARE(WDFDEVICE Device, ACXCIRCUIT Circuit,
                                                  WDFCMRESLIST ResourcesTranslated);
typedef EVT_ACX_CIRCUIT_RELEASE_HARDWARE* PFN_ACX_CIRCUIT_RELEASE_HARDWARE;

typedef struct _ACX_CIRCUIT_PNPPOWER_CALLBACKS {
    ULONG Size;
    PFN_ACX_CIRCUIT_POWER_UP EvtAcxCircuitPowerUp;
    PFN_ACX_CIRCUIT_POWER_DOWN EvtAcxCircuitPowerDown;
    PFN_ACX_CIRCUIT_PREPARE_HARDWARE EvtAcxCircuitPrepareHardware;
    PFN_ACX_CIRCUIT_RELEASE_HARDWARE EvtAcxCircuitReleaseHardware;
} ACX_CIRCUIT_PNPPOWER_CALLBACKS, *PACX_CIRCUIT_PNPPOWER_CALLBACKS;

FORCEINLINE VOID ACX_CIRCUIT_PNPPOWER_CALLBACKS_INIT(PACX_CIRCUIT_PNPPOWER_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_CIRCUIT_PNPPOWER_CALLBACKS));
    Callbacks->Size = sizeof(ACX_CIRCUIT_PNPPOWER_CALLBACKS);
}

typedef NTSTATUS EVT_ACX_CIRCUIT_CREATE_STREAM(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN Pin,
                                               PACXSTREAM_INIT StreamInit, ACXDATAFORMAT StreamFormat,
                                               const GUID* SignalProcessingMode, ACXOBJECTBAG VarArguments);
typedef EVT_ACX_CIRCUIT_CREATE_STREAM* PFN_ACX_CIRCUIT_CREATE_STREAM;

// ---- Pins ----
typedef enum _ACX_PIN_TYPE {
    AcxPinTypeInvalid = 0,
    AcxPinTypeSink = 1,
    AcxPinTypeSource = 2,
} ACX_PIN_TYPE;

typedef enum _ACX_PIN_COMMUNICATION {
    AcxPinCommunicationNone = 0,
    AcxPinCommunicationSink = 1,
    AcxPinCommunicationSource = 2,
    AcxPinCommunicationBoth = 3,
    AcxPinCommunicationBridge = 4,
} ACX_PIN_COMMUNICATION;

typedef NTSTATUS EVT_ACX_PIN_SET_DATAFORMAT(ACXPIN Pin, ACXDATAFORMAT DataFormat);
typedef EVT_ACX_PIN_SET_DATAFORMAT* PFN_ACX_PIN_SET_DATAFORMAT;

typedef struct _ACX_PIN_CALLBACKS {
    ULONG Size;
    PFN_ACX_PIN_SET_DATAFORMAT EvtAcxPinSetDataFormat;
    PVOID EvtAcxPinDataFormatChangeNotification;
    PVOID EvtAcxPinConnected;
    PVOID EvtAcxPinDisconnected;
} ACX_PIN_CALLBACKS, *PACX_PIN_CALLBACKS;

FORCEINLINE VOID ACX_PIN_CALLBACKS_INIT(PACX_PIN_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_PIN_CALLBACKS));
    Callbacks->Size = sizeof(ACX_PIN_CALLBACKS);
}

#define ACX_PIN_ID_AUTO 0xFFFFFFFFUL
#define ACX_MAX_STREAMS_UNLIMITED 0xFFFFFFFFUL

typedef struct _ACX_PIN_CONFIG {
    ULONG Size;
    ULONG Flags;
    ACX_PIN_TYPE Type;
    ULONG Id;
    ACX_PIN_COMMUNICATION Communication;
    const GUID* Category;
    PACX_PIN_CALLBACKS PinCallbacks;
    ULONG MaxStreams; // known to ACX 1.1 and later
} ACX_PIN_CONFIG, *PACX_PIN_CONFIG;

FORCEINLINE VOID ACX_PIN_CONFIG_INIT(PACX_PIN_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_PIN_CONFIG));
    Config->Size = sizeof(ACX_PIN_CONFIG);
    Config->Id = ACX_PIN_ID_AUTO;
    Config->MaxStreams = ACX_MAX_STREAMS_UNLIMITED;
}

// ---- Data formats and lists ----
typedef struct _ACX_DATAFORMAT_CONFIG {
    ULONG Size;
    ULONG Flags;
    PKSDATAFORMAT DataFormat;
    PVOID Reserved[2];
} ACX_DATAFORMAT_CONFIG, *PACX_DATAFORMAT_CONFIG;

FORCEINLINE VOID ACX_DATAFORMAT_CONFIG_INIT_KS(PACX_DATAFORMAT_CONFIG Config, PVOID KsDataFormat) {
    RtlZeroMemory(Config, sizeof(ACX_DATAFORMAT_CONFIG));
    Config->Size = sizeof(ACX_DATAFORMAT_CONFIG);
    Config->DataFormat = (PKSDATAFORMAT)KsDataFormat;
}

typedef struct _ACX_DATAFORMAT_LIST_CONFIG {
    ULONG Size;
    ULONG Flags;
} ACX_DATAFORMAT_LIST_CONFIG, *PACX_DATAFORMAT_LIST_CONFIG;

FORCEINLINE VOID ACX_DATAFORMAT_LIST_CONFIG_INIT(PACX_DATAFORMAT_LIST_CONFIG Config) {
    RtlZeroMemory(Config, sizeof(ACX_DATAFORMAT_LIST_CONFIG));
    Config->Size = sizeof(ACX_DATAFORMAT_LIST_CONFIG);
}

// ---- Streams ----
typedef struct _DRMRIGHTS {
    LONG CopyProtect;
    ULONG Reserved;
    LONG DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef DRMRIGHTS* PACXDRMRIGHTS;

typedef struct _ACX_RTPACKET {
    ULONG Size;
    WDF_MEMORY_DESCRIPTOR RtPacketBuffer;
    ULONG_PTR RtPacketOffset;
    ULONG_PTR RtPacketSize;
} ACX_RTPACKET, *PACX_RTPACKET;

FORCEINLINE VOID ACX_RTPACKET_INIT(PACX_RTPACKET Packet) {
    RtlZeroMemory(Packet, sizeof(ACX_RTPACKET));
    Packet->Size = sizeof(ACX_RTPACKET);
}

typedef NTSTATUS EVT_ACX_STREAM_PREPARE_HARDWARE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_PREPARE_HARDWARE* PFN_ACX_STREAM_PREPARE_HARDWARE;
typedef NTSTATUS EVT_ACX_STREAM_RELEASE_HARDWARE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_RELEASE_HARDWARE* PFN_ACX_STREAM_RELEASE_HARDWARE;
typedef NTSTATUS EVT_ACX_STREAM_RUN(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_RUN* PFN_ACX_STREAM_RUN;
typedef NTSTATUS EVT_ACX_STREAM_PAUSE(ACXSTREAM Stream);
typedef EVT_ACX_STREAM_PAUSE* PFN_ACX_STREAM_PAUSE;
typedef NTSTATUS EVT_ACX_STREAM_ASSIGN_DRM_CONTENT_ID(ACXSTREAM Stream, ULONG DrmContentId,
                                                      PACXDRMRIGHTS DrmRights);
typedef EVT_ACX_STREAM_ASSIGN_DRM_CONTENT_ID* PFN_ACX_STREAM_ASSIGN_DRM_CONTENT_ID;

typedef struct _ACX_STREAM_CALLBACKS {
    ULONG Size;
    PFN_ACX_STREAM_PREPARE_HARDWARE EvtAcxStreamPrepareHardware;
    PFN_ACX_STREAM_RELEASE_HARDWARE EvtAcxStreamReleaseHardware;
    PFN_ACX_STREAM_RUN EvtAcxStreamRun;
    PFN_ACX_STREAM_PAUSE EvtAcxStreamPause;
    PFN_ACX_STREAM_ASSIGN_DRM_CONTENT_ID EvtAcxStreamAssignDrmContentId;
} ACX_STREAM_CALLBACKS, *PACX_STREAM_CALLBACKS;

FORCEINLINE VOID ACX_STREAM_CALLBACKS_INIT(PACX_STREAM_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_STREAM_CALLBACKS));
    Callbacks->Size = sizeof(ACX_STREAM_CALLBACKS);
}

typedef NTSTATUS EVT_ACX_STREAM_GET_HW_LATENCY(ACXSTREAM Stream, ULONG* FifoSize, ULONG* Delay);
typedef EVT_ACX_STREAM_GET_HW_LATENCY* PFN_ACX_STREAM_GET_HW_LATENCY;
typedef NTSTATUS EVT_ACX_STREAM_ALLOCATE_RTPACKETS(ACXSTREAM Stream, ULONG PacketCount, ULONG PacketSize,
                                                   PACX_RTPACKET* Packets);
typedef EVT_ACX_STREAM_ALLOCATE_RTPACKETS* PFN_ACX_STREAM_ALLOCATE_RTPACKETS;
typedef VOID EVT_ACX_STREAM_FREE_RTPACKETS(ACXSTREAM Stream, PACX_RTPACKET Packets, ULONG PacketCount);
typedef EVT_ACX_STREAM_FREE_RTPACKETS* PFN_ACX_STREAM_FREE_RTPACKETS;
typedef NTSTATUS EVT_ACX_STREAM_SET_RENDER_PACKET(ACXSTREAM Stream, ULONG Packet, ULONG Flags,
                                                  ULONG EosPacketLength);
typedef EVT_ACX_STREAM_SET_RENDER_PACKET* PFN_ACX_STREAM_SET_RENDER_PACKET;
typedef NTSTATUS EVT_ACX_STREAM_GET_CURRENT_PACKET(ACXSTREAM Stream, PULONG CurrentPacket);
typedef EVT_ACX_STREAM_GET_CURRENT_PACKET* PFN_ACX_STREAM_GET_CURRENT_PACKET;
typedef NTSTATUS EVT_ACX_STREAM_GET_CAPTURE_PACKET(ACXSTREAM Stream, PULONG LastCapturePacket,
                                                   PULONGLONG QPCPacketStart, PBOOLEAN MoreData);
typedef EVT_ACX_STREAM_GET_CAPTURE_PACKET* PFN_ACX_STREAM_GET_CAPTURE_PACKET;
typedef NTSTATUS EVT_ACX_STREAM_GET_PRESENTATION_POSITION(ACXSTREAM Stream, PULONGLONG PositionInBlocks,
                                                          PULONGLONG QPCPosition);
typedef EVT_ACX_STREAM_GET_PRESENTATION_POSITION* PFN_ACX_STREAM_GET_PRESENTATION_POSITION;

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

FORCEINLINE VOID ACX_RT_STREAM_CALLBACKS_INIT(PACX_RT_STREAM_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(ACX_RT_STREAM_CALLBACKS));
    Callbacks->Size = sizeof(ACX_RT_STREAM_CALLBACKS);
}

// ---- Class-extension routines (bound as class "Acx" 1.1) ----
#define CV_ACX_FUNCTION_LIST(X)                                                                              \
    X(NTSTATUS, AcxDriverInitialize, (WDFDRIVER Driver, PACX_DRIVER_CONFIG Config), (Driver, Config))        \
    X(BOOLEAN, AcxDriverIsVersionAvailable, (WDFDRIVER Driver, PACX_DRIVER_VERSION_AVAILABLE_PARAMS Params), \
      (Driver, Params))                                                                                      \
    X(NTSTATUS, AcxDeviceInitInitialize, (PWDFDEVICE_INIT DeviceInit, PACX_DEVICEINIT_CONFIG Config),        \
      (DeviceInit, Config))                                                                                  \
    X(NTSTATUS, AcxDeviceInitialize, (WDFDEVICE Device, PACX_DEVICE_CONFIG Config), (Device, Config))        \
    X(NTSTATUS, AcxDeviceAddCircuit, (WDFDEVICE Device, ACXCIRCUIT Circuit), (Device, Circuit))              \
    X(NTSTATUS, AcxDeviceRemoveCircuit, (WDFDEVICE Device, ACXCIRCUIT Circuit), (Device, Circuit))           \
    X(PACXCIRCUIT_INIT, AcxCircuitInitAllocate, (WDFDEVICE Device), (Device))                                \
    X(VOID, AcxCircuitInitFree, (PACXCIRCUIT_INIT CircuitInit), (CircuitInit))                               \
    X(VOID, AcxCircuitInitSetComponentId, (PACXCIRCUIT_INIT CircuitInit, const GUID* ComponentId),           \
      (CircuitInit, ComponentId))                                                                            \
    X(NTSTATUS, AcxCircuitInitAssignName, (PACXCIRCUIT_INIT CircuitInit, PCUNICODE_STRING Name),             \
      (CircuitInit, Name))                                                                                   \
    X(VOID, AcxCircuitInitSetCircuitType, (PACXCIRCUIT_INIT CircuitInit, ACX_CIRCUIT_TYPE Type),             \
      (CircuitInit, Type))                                                                                   \
    X(VOID, AcxCircuitInitSetAcxCircuitPnpPowerCallbacks,                                                    \
      (PACXCIRCUIT_INIT CircuitInit, PACX_CIRCUIT_PNPPOWER_CALLBACKS Callbacks), (CircuitInit, Callbacks))   \
    X(NTSTATUS, AcxCircuitInitSetAcxCreateStreamCallback,                                                    \
      (PACXCIRCUIT_INIT CircuitInit, PFN_ACX_CIRCUIT_CREATE_STREAM Callback), (CircuitInit, Callback))       \
    X(NTSTATUS, AcxCircuitCreate,                                                                            \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACXCIRCUIT_INIT * CircuitInit,                  \
       ACXCIRCUIT * Circuit),                                                                                \
      (Device, Attributes, CircuitInit, Circuit))                                                            \
    X(NTSTATUS, AcxPinCreate,                                                                                \
      (ACXCIRCUIT Circuit, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_PIN_CONFIG Config, ACXPIN * Pin),         \
      (Circuit, Attributes, Config, Pin))                                                                    \
    X(NTSTATUS, AcxCircuitAddPins, (ACXCIRCUIT Circuit, ACXPIN * Pins, ULONG PinCount),                      \
      (Circuit, Pins, PinCount))                                                                             \
    X(ACXDATAFORMATLIST, AcxPinGetRawDataFormatList, (ACXPIN Pin), (Pin))                                    \
    X(NTSTATUS, AcxDataFormatListCreate,                                                                     \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_DATAFORMAT_LIST_CONFIG Config,              \
       ACXDATAFORMATLIST * FormatList),                                                                      \
      (Device, Attributes, Config, FormatList))                                                              \
    X(NTSTATUS, AcxPinAssignModeDataFormatList,                                                              \
      (ACXPIN Pin, const GUID* SignalProcessingMode, ACXDATAFORMATLIST FormatList),                          \
      (Pin, SignalProcessingMode, FormatList))                                                               \
    X(NTSTATUS, AcxDataFormatCreate,                                                                         \
      (WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, PACX_DATAFORMAT_CONFIG Config,                   \
       ACXDATAFORMAT * Format),                                                                              \
      (Device, Attributes, Config, Format))                                                                  \
    X(NTSTATUS, AcxDataFormatListAddDataFormat, (ACXDATAFORMATLIST FormatList, ACXDATAFORMAT Format),        \
      (FormatList, Format))                                                                                  \
    X(NTSTATUS, AcxDataFormatListAssignDefaultDataFormat,                                                    \
      (ACXDATAFORMATLIST FormatList, ACXDATAFORMAT Format), (FormatList, Format))                            \
    X(PWAVEFORMATEX, AcxDataFormatGetWaveFormatEx, (ACXDATAFORMAT Format), (Format))                         \
    X(PWAVEFORMATEXTENSIBLE, AcxDataFormatGetWaveFormatExtensible, (ACXDATAFORMAT Format), (Format))         \
    X(NTSTATUS, AcxStreamInitAssignAcxStreamCallbacks,                                                       \
      (PACXSTREAM_INIT StreamInit, PACX_STREAM_CALLBACKS Callbacks), (StreamInit, Callbacks))                \
    X(NTSTATUS, AcxStreamInitAssignAcxRtStreamCallbacks,                                                     \
      (PACXSTREAM_INIT StreamInit, PACX_RT_STREAM_CALLBACKS Callbacks), (StreamInit, Callbacks))             \
    X(NTSTATUS, AcxStreamInitSetAcxRtStreamSupportsNotifications, (PACXSTREAM_INIT StreamInit),              \
      (StreamInit))                                                                                          \
    X(NTSTATUS, AcxRtStreamCreate,                                                                           \
      (WDFDEVICE Device, ACXCIRCUIT Circuit, PWDF_OBJECT_ATTRIBUTES Attributes,                              \
       PACXSTREAM_INIT * StreamInit, ACXSTREAM * Stream),                                                    \
      (Device, Circuit, Attributes, StreamInit, Stream))                                                     \
    X(NTSTATUS, AcxRtStreamNotifyPacketComplete,                                                             \
      (ACXSTREAM Stream, ULONG64 CompletedPacket, ULONG64 QPCCompletion),                                    \
      (Stream, CompletedPacket, QPCCompletion))

CV_DECLARE_IMPORT_TABLE(CV_ACX_FUNCTIONS, CV_ACX_FUNCTION_LIST)
CV_EXTERN_C const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL;
#define CV_ACX_LIBRARY_NAME "Acx"
#define CV_ACX_MAJOR_VERSION 1
#define CV_ACX_MINOR_VERSION 1

#ifndef CV_SYSTEM_SIDE
CV_ACX_FUNCTION_LIST(CV_DEFINE_FORWARDER_ACX)

// True when the running ACX is not older than these declarations or its own record of the type
// reaches past the member.
#define ACX_IS_FIELD_AVAILABLE(_type, _field)                                                                \
    (AcxFunctions->MinorVersion >= CV_ACX_MINOR_VERSION ||                                                   \
     AcxFunctions->RecordSizes[CV_RECORD_INDEX_##_type] >=                                                   \
         offsetof(_type, _field) + sizeof(((_type*)nullptr)->_field))
#endif // CV_SYSTEM_SIDE
