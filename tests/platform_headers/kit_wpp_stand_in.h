// What the kit's trace preprocessor generates into a driver source's .tmh, as far as this driver
// uses it, for the compile against the platform's headers: the flag numbers from
// WPP_CONTROL_GUIDS, a control block per provider, the enable and logger macros, and the
// initialisation and clean-up macros. Only names and types matter here; the object files are
// never linked. The kit build uses the preprocessor's own output.
#pragma once

#include <evntrace.h>

#ifndef WPP_CONTROL_GUIDS
#error "WPP_CONTROL_GUIDS must be defined before a .tmh file is included"
#endif

#define WPP_DEFINE_BIT(Name) WPP_BIT_##Name,
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) enum CvKitWppBits_##Name : ULONG{Bits};
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

typedef struct _CV_KIT_WPP_CONTROL {
    TRACEHANDLE Logger;
    ULONG Flags[1];
    UCHAR Level;
} CV_KIT_WPP_CONTROL;

extern CV_KIT_WPP_CONTROL CvKitWppControl[1];

#define WPP_CONTROL(Bit) (CvKitWppControl[0])
#define WPP_LEVEL_ENABLED(Flag) ((WPP_CONTROL(WPP_BIT_##Flag).Flags[0] & (1u << (ULONG)WPP_BIT_##Flag)) != 0)
#define WPP_LEVEL_LOGGER(Flag) (WPP_CONTROL(WPP_BIT_##Flag).Logger)
#define WPP_INIT_TRACING(DriverObject, RegistryPath) ((void)(DriverObject), (void)(RegistryPath))
#define WPP_CLEANUP(DriverObject) ((void)(DriverObject))
