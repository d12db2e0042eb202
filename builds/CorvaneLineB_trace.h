// The trace provider of CorvaneLineB: its control GUID and flag bits, in the form the trace
// preprocessor reads (this file is the build's trace configuration for the kit, and
// diagnostics/trace_wpp.h includes it for the compiler). The GUID is the build identity's
// TraceControlGuid; bit 0 (flag 0x1) carries the driver's own events, bit 1 (flag 0x2) those of
// the device, its circuits and its streams, as the event catalogue assigns them.
#pragma once

// clang-format off
#define WPP_CONTROL_GUIDS                                                                                    \
    WPP_DEFINE_CONTROL_GUID(CorvaneLineBTraceGuid, (e34a9b72,6d18,4a55,b307,4ce1289fb000),                   \
                            WPP_DEFINE_BIT(CvTraceDriver)                                                    \
                            WPP_DEFINE_BIT(CvTraceStreaming))
// clang-format on
