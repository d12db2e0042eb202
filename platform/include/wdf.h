// The kernel-mode driver framework (KMDF 1.31) as the driver uses it: object handles, attributes
// and typed contexts, references, the driver and device objects, PnP callbacks, the
// high-resolution timer and memory descriptors. Written for this project.
#pragma once

#include "ntddk.h"

// Each handle type is a pointer to its own never-defined struct, so passing a WDFTIMER where a
// WDFDEVICE is expected does not compile, while any of them still converts implicitly to the
// untyped WDFOBJECT below.
#define CV_DECLARE_HANDLE(Name) typedef struct Name##__* Name
// Untyped so that the generic routines in the list further down (typed context lookup, reference,
// dereference, delete) accept a handle of any kind.
typedef PVOID WDFOBJECT;
typedef WDFOBJECT* PWDFOBJECT;
CV_DECLARE_HANDLE(WDFDRIVER);
CV_DECLARE_HANDLE(WDFDEVICE);
CV_DECLARE_HANDLE(WDFTIMER);
CV_DECLARE_HANDLE(WDFCMRESLIST);
CV_DECLARE_HANDLE(WDFMEMORY);
// The driver only passes the device init record through and never reads it, so an incomplete
// struct is enough; WdfDeviceCreate takes it by address, as a PWDFDEVICE_INIT*.
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

// Passed where a routine's attributes or out-handle argument is optional; both are plain null
// pointers.
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

// Zero is Invalid here and in the synchronization scope below, so a block that is only zeroed does
// not ask to inherit; WDF_OBJECT_ATTRIBUTES_INIT sets both fields explicitly for that reason.
typedef enum _WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

// Both callbacks receive the object being torn down as an untyped handle, so a context casting
// function can recover the typed context from it.
typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

struct _WDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
// Supplies a context type's unique record from another module; drivers leave it null.
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO (*PFN_GET_UNIQUE_CONTEXT_TYPE)(VOID);

// Size records the struct's own size. For records made by WDF_DECLARE_CONTEXT_TYPE_WITH_NAME,
// UniqueType points back at the record itself and EvtDriverGetUniqueContextType is null.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;

// Size must be filled in before the block is passed on, and WDF_OBJECT_ATTRIBUTES_INIT does that;
// ContextTypeInfo stays null until a context type is set on the block.
typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

// Zeroing first leaves both callbacks, the parent, the size override and the context type null or
// zero. The two inherit values then replace zeros that would read as Invalid.
FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    RtlZeroMemory(Attributes, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Typed contexts: one type-info record per context type, shared by every translation unit.
#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) _WDF_##_contexttype##_TYPE_INFO
// Both macros only paste names: for a context type FOO_CONTEXT they name the record
// _WDF_FOO_CONTEXT_TYPE_INFO, and the second one takes its address.
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype))

// The record is a C++17 inline variable, so every translation unit that expands this for one type
// refers to the same object at the same address. Its fields are, in order: Size, the type's name
// as a string, sizeof the type, the record's own address as UniqueType, and a null unique-type
// callback. The generated casting function hands the handle and that address to
// WdfObjectGetTypedContextWorker and casts the returned pointer to the context type.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                   \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = {                   \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                           \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), nullptr};                                                 \
    FORCEINLINE _contexttype* _castingfunction(WDFOBJECT Handle) {                                           \
        return (_contexttype*)WdfObjectGetTypedContextWorker(Handle,                                         \
                                                             WDF_GET_CONTEXT_TYPE_INFO(_contexttype));       \
    }

// Stores UniqueType rather than the record's address; for records from the macro above the two are
// equal, so the attributes and the casting function name the same record.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)                                    \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType

// Expands to two statements with no enclosing braces, so write it as a statement of its own and
// not as the body of an unbraced if or loop.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype)                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                                                                 \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// ---- Driver ----
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

// Filled by WDF_DRIVER_CONFIG_INIT and passed to WdfDriverCreate; DriverInitFlags and
// DriverPoolTag stay zero unless the driver sets them after the init call.
typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

// Only Size and the add-device callback are set. The zeroing leaves EvtDriverUnload null, so a
// driver that wants an unload callback assigns it afterwards.
FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config,
                                        PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// ---- Device PnP ----
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;

// Invalid is zero and Maximum only bounds the enumeration; the D0 entry and exit callback types
// below receive these values as the previous or the target state.
typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE;

// Paging is pinned to 1 and the others count on from it: Hibernation is 2, Dump 3, and so on up to
// Max, which only bounds the list.
typedef enum _WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileBoot,
    WdfSpecialFilePostDisplay,
    WdfSpecialFileGuestAssigned,
    WdfSpecialFileMax,
} WDF_SPECIAL_FILE_TYPE;

// The callbacks the driver does not register are typed too, so the record reads as the
// platform's.
typedef NTSTATUS (*PFN_WDF_DEVICE_D0_ENTRY)(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
typedef NTSTATUS (*PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED)(WDFDEVICE Device,
                                                                    WDF_POWER_DEVICE_STATE PreviousState);
typedef NTSTATUS (*PFN_WDF_DEVICE_D0_EXIT)(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef NTSTATUS (*PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED)(WDFDEVICE Device,
                                                                   WDF_POWER_DEVICE_STATE TargetState);
typedef VOID (*PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP)(WDFDEVICE Device);
typedef VOID (*PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH)(WDFDEVICE Device);
typedef NTSTATUS (*PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT)(WDFDEVICE Device);
typedef NTSTATUS (*PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND)(WDFDEVICE Device);
typedef NTSTATUS (*PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART)(WDFDEVICE Device);
typedef VOID (*PFN_WDF_DEVICE_SURPRISE_REMOVAL)(WDFDEVICE Device);
typedef NTSTATUS (*PFN_WDF_DEVICE_QUERY_REMOVE)(WDFDEVICE Device);
typedef NTSTATUS (*PFN_WDF_DEVICE_QUERY_STOP)(WDFDEVICE Device);
typedef VOID (*PFN_WDF_DEVICE_USAGE_NOTIFICATION)(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE NotificationType,
                                                  BOOLEAN IsInNotificationPath);
typedef VOID (*PFN_WDF_DEVICE_RELATIONS_QUERY)(WDFDEVICE Device, DEVICE_RELATION_TYPE RelationType);
typedef NTSTATUS (*PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX)(WDFDEVICE Device,
                                                         WDF_SPECIAL_FILE_TYPE NotificationType,
                                                         BOOLEAN IsInNotificationPath);

// Passed to WdfDeviceInitSetPnpPowerEventCallbacks after WDF_PNPPOWER_EVENT_CALLBACKS_INIT; the
// driver fills only the members it handles, and the rest stay null.
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

// Afterwards Size is the only non-zero field, so every callback stays null until the driver
// assigns it.
FORCEINLINE VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// ---- Timer ----
typedef VOID EVT_WDF_TIMER(WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

typedef struct _WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
    // With 8-byte pointers the members sit at Size 0, EvtTimerFunc 8, Period 16,
    // AutomaticSerialization 20 and TolerableDelay 24, so the next BOOLEAN would fall at 28; the
    // alignment moves it to 32, and the struct rounds up to 40 bytes, the value Size then carries.
    DECLSPEC_ALIGN(8) BOOLEAN UseHighResolutionTimer; // at offset 32, as the framework lays it out
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

// The zeroing leaves UseHighResolutionTimer FALSE, so a driver that wants a high-resolution timer
// sets the field after this call; apart from Size and the callback, AutomaticSerialization is the
// only member that starts non-zero.
FORCEINLINE VOID WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc) {
    RtlZeroMemory(Config, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->Period = 0;
    Config->AutomaticSerialization = TRUE;
    Config->TolerableDelay = 0;
}

// ---- Memory descriptors ----
typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    // Zero is Invalid, so a zeroed descriptor names no union member until an init function sets
    // Type.
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

// Type says which member of the union u is meaningful; the other members share its storage.
typedef struct _WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            PMDL Mdl;
            ULONG BufferLength;
        } MdlType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

// Zeroes the whole descriptor before filling the MDL member, so the unused bytes of the union are
// defined. The length is a ULONG, which caps it at 4294967295 bytes.
FORCEINLINE VOID WDF_MEMORY_DESCRIPTOR_INIT_MDL(PWDF_MEMORY_DESCRIPTOR Descriptor, PMDL Mdl,
                                                ULONG BufferLength) {
    RtlZeroMemory(Descriptor, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeMdl;
    Descriptor->u.MdlType.Mdl = Mdl;
    Descriptor->u.MdlType.BufferLength = BufferLength;
}

// ---- Framework routines (bound as "KmdfLibrary" 1.31) ----
#define CV_WDF_FUNCTION_LIST(X)                                                                              \
    X(NTSTATUS, WdfDriverCreate,                                                                             \
      (PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,  \
       PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER * Driver),                                                 \
      (DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver))                                  \
    X(PDRIVER_OBJECT, WdfDriverWdmGetDriverObject, (WDFDRIVER Driver), (Driver))                             \
    X(VOID, WdfDeviceInitSetPnpPowerEventCallbacks,                                                          \
      (PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks),                    \
      (DeviceInit, PnpPowerEventCallbacks))                                                                  \
    X(NTSTATUS, WdfDeviceCreate,                                                                             \
      (PWDFDEVICE_INIT * DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE * Device),           \
      (DeviceInit, DeviceAttributes, Device))                                                                \
    X(PVOID, WdfObjectGetTypedContextWorker, (WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo),    \
      (Handle, TypeInfo))                                                                                    \
    X(VOID, WdfObjectReferenceActual, (WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File),                  \
      (Handle, Tag, Line, File))                                                                             \
    X(VOID, WdfObjectDereferenceActual, (WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File),                \
      (Handle, Tag, Line, File))                                                                             \
    X(VOID, WdfObjectDelete, (WDFOBJECT Object), (Object))                                                   \
    X(NTSTATUS, WdfTimerCreate,                                                                              \
      (PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER * Timer),                       \
      (Config, Attributes, Timer))                                                                           \
    X(BOOLEAN, WdfTimerStart, (WDFTIMER Timer, LONGLONG DueTime), (Timer, DueTime))                          \
    X(BOOLEAN, WdfTimerStop, (WDFTIMER Timer, BOOLEAN Wait), (Timer, Wait))                                  \
    X(WDFOBJECT, WdfTimerGetParentObject, (WDFTIMER Timer), (Timer))

// CV_WDF_FUNCTION_LIST is expanded here with CV_DECLARE_IMPORT_TABLE, giving the CV_WDF_FUNCTIONS
// type that WdfFunctions points at, and again below with CV_DEFINE_FORWARDER_WDF. A new routine
// therefore needs only one X entry: return type, name, parameter list, and the argument names in
// the same order.
CV_DECLARE_IMPORT_TABLE(CV_WDF_FUNCTIONS, CV_WDF_FUNCTION_LIST)
CV_EXTERN_C const CV_WDF_FUNCTIONS* WdfFunctions CV_MODULE_LOCAL;
// The library name and the major and minor numbers below identify the framework binding as 1.31.
#define CV_WDF_LIBRARY_NAME "KmdfLibrary"
#define CV_WDF_MAJOR_VERSION 1
#define CV_WDF_MINOR_VERSION 31

#ifndef CV_SYSTEM_SIDE
// The forwarders and the two reference macros exist only where CV_SYSTEM_SIDE is undefined. The
// macros pass a null tag plus the caller's __LINE__ and __FILE__, so the Actual routines receive
// the call site of each reference and dereference.
CV_WDF_FUNCTION_LIST(CV_DEFINE_FORWARDER_WDF)

#define WdfObjectReference(Handle) WdfObjectReferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
#define WdfObjectDereference(Handle)                                                                         \
    WdfObjectDereferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
#endif // CV_SYSTEM_SIDE
