// How a loaded driver module reaches the system. As with the platform's own loader stub, the
// module carries tables of entry points that the stub binds by library name and version before
// DriverEntry runs; every platform routine the driver calls goes through them, together with the
// globals record that identifies this module to the system. Nothing here is visible to driver
// code by name except through the platform routines themselves.
#pragma once

// The framework's own headers do not spell this one; ours do.
#ifndef CV_EXTERN_C
#ifdef __cplusplus
#define CV_EXTERN_C extern "C"
#else
#define CV_EXTERN_C extern
#endif
#endif

typedef struct _CV_DRIVER_GLOBALS* PCV_DRIVER_GLOBALS;

// A module's own globals stay inside it, and the loader stub's entry is the one name it exports.
// A PE image exports only what it declares, so on the platform's compiler nothing needs hiding.
#if defined(_MSC_VER)
#define CV_MODULE_LOCAL
#define CV_MODULE_EXPORT __declspec(dllexport)
#else
#define CV_MODULE_LOCAL __attribute__((visibility("hidden")))
#define CV_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Records whose size a library reports, so that a driver built with newer declarations sets only
// the members the running library knows.
#define CV_RECORD_INDEX_ACX_PIN_CONFIG 0
#define CV_RECORD_INDEX_COUNT 4

// One function pointer per routine; every pointer takes the calling module's globals first.
#define CV_IMPORT_MEMBER(Ret, Name, Params, Args) Ret(*Name) CV_IMPORT_PARAMS Params;
#define CV_IMPORT_PARAMS(...) (PCV_DRIVER_GLOBALS DriverGlobals __VA_OPT__(, ) __VA_ARGS__)
#define CV_IMPORT_ARGS(...) (CvDriverGlobals __VA_OPT__(, ) __VA_ARGS__)

#define CV_DECLARE_IMPORT_TABLE(TableType, List)                                                             \
    typedef struct _##TableType {                                                                            \
        ULONG Size;                                                                                          \
        ULONG MajorVersion;                                                                                  \
        ULONG MinorVersion;                                                                                  \
        ULONG RecordSizes[CV_RECORD_INDEX_COUNT]; /* the running library's sizes of its records */           \
        List(CV_IMPORT_MEMBER)                                                                               \
    } TableType;

#define CV_DEFINE_FORWARDER(Table, Ret, Name, Params, Args)                                                  \
    FORCEINLINE Ret Name Params {                                                                            \
        return Table->Name CV_IMPORT_ARGS Args;                                                              \
    }
#define CV_DEFINE_FORWARDER_KERNEL(Ret, Name, Params, Args)                                                  \
    CV_DEFINE_FORWARDER(CvKernelFunctions, Ret, Name, Params, Args)
#define CV_DEFINE_FORWARDER_WDF(Ret, Name, Params, Args)                                                     \
    CV_DEFINE_FORWARDER(WdfFunctions, Ret, Name, Params, Args)
#define CV_DEFINE_FORWARDER_ACX(Ret, Name, Params, Args)                                                     \
    CV_DEFINE_FORWARDER(AcxFunctions, Ret, Name, Params, Args)

CV_EXTERN_C PCV_DRIVER_GLOBALS CvDriverGlobals CV_MODULE_LOCAL;

// The system side of the trace preprocessor's stand-in (platform/wpp): on the platform, the code
// the preprocessor generates into the driver registers the provider with the kernel's event
// tracing and keeps its enable state in a control block of its own. Here the stand-in hands that
// block to the simulation, whose trace controller writes Logger, Flags and Level into it when a
// session enables or disables the provider; the driver only reads them. Driver code never names
// these: it uses WPP_INIT_TRACING, WPP_CLEANUP and the preprocessor's enable macros.
typedef struct _CV_WPP_CONTROL_BLOCK {
    TRACEHANDLE Logger;
    ULONG Flags;
    UCHAR Level;
    UCHAR Reserved[3];
} CV_WPP_CONTROL_BLOCK, *PCV_WPP_CONTROL_BLOCK;

#define CV_WPP_STANDIN_FUNCTION_LIST(X)                                                                      \
    X(VOID, CvWppRegisterProvider,                                                                           \
      (PDRIVER_OBJECT DriverObject, LPCGUID ControlGuid, PCV_WPP_CONTROL_BLOCK Control),                     \
      (DriverObject, ControlGuid, Control))                                                                  \
    X(VOID, CvWppUnregisterProvider, (PDRIVER_OBJECT DriverObject), (DriverObject))

// What the system hands the module's entry point.
struct _CV_SYSTEM_BINDING;
// Binds library Name at Major.Minor (or a compatible newer minor). On success FunctionTable points
// at the library's table and Globals at the module's globals record.
typedef NTSTATUS CV_BIND_LIBRARY(const struct _CV_SYSTEM_BINDING* System, PCSTR Name, ULONG Major,
                                 ULONG Minor, const void** FunctionTable, PCV_DRIVER_GLOBALS* Globals);
typedef VOID CV_UNBIND_LIBRARY(const struct _CV_SYSTEM_BINDING* System, PCSTR Name,
                               PCV_DRIVER_GLOBALS Globals);

typedef struct _CV_SYSTEM_BINDING {
    ULONG Size;
    PVOID SystemContext;
    CV_BIND_LIBRARY* BindLibrary;
    CV_UNBIND_LIBRARY* UnbindLibrary;
} CV_SYSTEM_BINDING;

// Module-local halves of the loader stub, for test drivers that bring their own entry: binding
// sets the module's import tables and globals (and undoes itself if any library refuses);
// unbinding releases whatever is still bound, so it is safe after a partial bind.
NTSTATUS CvBindModuleLibraries(const CV_SYSTEM_BINDING* System) CV_MODULE_LOCAL;
VOID CvUnbindModuleLibraries(const CV_SYSTEM_BINDING* System) CV_MODULE_LOCAL;

// The one symbol a driver module exports: the loader stub's entry, which binds the libraries and
// then calls DriverEntry (unbinding again if DriverEntry fails).
typedef NTSTATUS CV_MODULE_ENTRY(const CV_SYSTEM_BINDING* System, PDRIVER_OBJECT DriverObject,
                                 PUNICODE_STRING RegistryPath);
#define CV_MODULE_ENTRY_NAME "CvModuleEntry"
