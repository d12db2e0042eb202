// The trace provider of CorvaneLineA: its control GUID and flag bits, in the form the trace
// preprocessor reads (this file is the build's trace configuration for the kit, and
// diagnostics/trace_wpp.h includes it for the compiler). The GUID is the build identity's
// TraceControlGuid; bit 0 (flag 0x1) carries the driver's own events, bit 1 (flag 0x2) those of
// the device, its circuits and its streams, as the event catalogue assigns them.
#pragma once

// clang-format off
#define WPP_CONTROL_GUIDS                                                                                    \
    WPP_DEFINE_CONTROL_GUID(CorvaneLineATraceGuid, (0c7e5a3d,1b6f,4f0a,8e52,7319d42ba000),                   \
                            WPP_DEFINE_BIT(CvTraceDriver)                                                    \
                            WPP_DEFINE_BIT(CvTraceStreaming))
// clang-format on
