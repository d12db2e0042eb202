// How the parts of the simulation reach each other. The core (kernel services, framework objects,
// clock and timers, verifier, fault injection, loader) binds the three libraries a driver module
// asks for; the audio class extension and the trace support are separate parts that provide their
// own entry points here.
#pragma once

#define CV_SYSTEM_SIDE 1
#include <acx.h>

namespace cvsim {

// ---- Provided by the audio class extension part (acx_*.cpp) ----
namespace acx {
// The "Acx" 1.1 table handed to a binding module. OlderAcx selects the knob for an ACX that does
// not know the pin's stream-limit member (reports minor version 0 and a shorter ACX_PIN_CONFIG).
const CV_ACX_FUNCTIONS* FunctionTable(bool OlderAcx);
} // namespace acx

// ---- Provided by the trace part (trace_*.cpp) ----
namespace trace {
// The trace preprocessor stand-in's provider registration (platform/wpp/cv_wpp_km.h).
VOID RegisterProvider(PCV_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject, LPCGUID ControlGuid,
                      PCV_WPP_CONTROL_BLOCK Control);
VOID UnregisterProvider(PCV_DRIVER_GLOBALS Globals, PDRIVER_OBJECT DriverObject);
NTSTATUS WmiTraceMessageVa(PCV_DRIVER_GLOBALS Globals, TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                           LPCGUID MessageGuid, USHORT MessageNumber, va_list Args);
// Called by the loader when a module goes away, whether or not it stopped its tracing.
void ForgetModule(PCV_DRIVER_GLOBALS Globals);
} // namespace trace

} // namespace cvsim
