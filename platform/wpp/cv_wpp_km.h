// The trace preprocessor's stand-in. With the platform's kit, the preprocessor scans each driver
// source and writes <source>.tmh, which the source includes after defining WPP_CONTROL_GUIDS; it
// expands the control GUIDs, WPP_INIT_TRACING / WPP_CLEANUP and the enable macros into code that
// registers the provider with the kernel's event tracing. On Linux the build writes each
// <source>.tmh as one line that includes this file, and this file expands the same macros into
// calls on the simulation's trace controller.
//
// What it serves: exactly one control GUID (the driver's) with up to 32 flag bits, the
// initialisation and clean-up macros, and the enable tests a driver's own configuration builds
// on: WPP_CONTROL, WPP_BIT_<flag>, WPP_LEVEL_ENABLED, WPP_LEVEL_LOGGER. It generates no message
// functions: the driver sends its messages with the kernel's WmiTraceMessage.
#pragma once

#include <ntddk.h>
#include <evntrace.h>

#ifndef WPP_CONTROL_GUIDS
#error "WPP_CONTROL_GUIDS must be defined before a .tmh file is included"
#endif

// The flag bits, numbered from 0 in the order WPP_DEFINE_BIT lists them.
#define WPP_DEFINE_BIT(Name) WPP_BIT_##Name,
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) enum CvWppBits_##Name : ULONG{Bits CvWppBitCount_##Name};
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

// The control GUID, written as the preprocessor takes it: (xxxxxxxx,xxxx,xxxx,xxxx,xxxxxxxxxxxx).
#define CV_WPP_GUID_BYTE(Value, Shift) (UCHAR)(((Value) >> (Shift)) & 0xFF)
#define CV_WPP_GUID(A, B, C, D, E)                                                                           \
    {0x##A,                                                                                                  \
     0x##B,                                                                                                  \
     0x##C,                                                                                                  \
     {CV_WPP_GUID_BYTE(0x##D, 8), CV_WPP_GUID_BYTE(0x##D, 0), CV_WPP_GUID_BYTE(0x##E##ULL, 40),              \
      CV_WPP_GUID_BYTE(0x##E##ULL, 32), CV_WPP_GUID_BYTE(0x##E##ULL, 24), CV_WPP_GUID_BYTE(0x##E##ULL, 16),  \
      CV_WPP_GUID_BYTE(0x##E##ULL, 8), CV_WPP_GUID_BYTE(0x##E##ULL, 0)}},
#define WPP_DEFINE_BIT(Name)
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) CV_WPP_GUID Guid
inline constexpr GUID CvWppControlGuids[] = {WPP_CONTROL_GUIDS};
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT
static_assert(sizeof(CvWppControlGuids) == sizeof(GUID), "the stand-in serves one control GUID");

// The provider's enable state, written by the simulation's trace controller on its own threads.
inline CV_WPP_CONTROL_BLOCK CvWppControlBlock CV_MODULE_LOCAL = {};

// What WPP_CONTROL yields: one consistent-enough reading of the block. Each field is read once
// without a fence; a value that changes meanwhile only lets one event through or drops it at the
// moment tracing is switched, which the platform tolerates as well.
typedef struct _CV_WPP_CONTROL_VIEW {
    TRACEHANDLE Logger;
    ULONG Flags[1];
    UCHAR Level;
} CV_WPP_CONTROL_VIEW;

FORCEINLINE CV_WPP_CONTROL_VIEW CvWppReadControl() {
    CV_WPP_CONTROL_VIEW view;
    view.Logger = ReadULong64NoFence(&CvWppControlBlock.Logger);
    view.Flags[0] = ReadULongNoFence(&CvWppControlBlock.Flags);
    view.Level = ReadUCharNoFence(&CvWppControlBlock.Level);
    return view;
}

#define WPP_CONTROL(Bit) CvWppReadControl()
#define WPP_FLAG_NO(Bit) 0
#define WPP_MASK(Bit) (1u << (ULONG)(Bit))
#define WPP_LEVEL_ENABLED(Flag)                                                                              \
    ((WPP_CONTROL(WPP_BIT_##Flag).Flags[WPP_FLAG_NO(WPP_BIT_##Flag)] & WPP_MASK(WPP_BIT_##Flag)) != 0)
#define WPP_LEVEL_LOGGER(Flag) (WPP_CONTROL(WPP_BIT_##Flag).Logger)

// PASSIVE_LEVEL, in DriverEntry before anything traces. RegistryPath is the driver's service key;
// the platform's generated code reads its trace settings there, the simulation has none.
#define WPP_INIT_TRACING(DriverObject, RegistryPath)                                                         \
    ((void)(RegistryPath), CvWppRegisterProvider((DriverObject), &CvWppControlGuids[0], &CvWppControlBlock))
// PASSIVE_LEVEL, in the unload callback or a failing DriverEntry; nothing traces afterwards.
#define WPP_CLEANUP(DriverObject) CvWppUnregisterProvider(DriverObject)
