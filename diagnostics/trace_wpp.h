// The driver's trace configuration for the trace preprocessor: the build's control GUID and flag
// bits (builds/CorvaneLine<X>_trace.h), and the enable test by flag and level that the event
// catalogue's levels need. A source that traces includes this file and then its own .tmh, which
// the kit's preprocessor generates (and on Linux the build, see platform/wpp).
#pragma once

#include <ntddk.h>
#include <evntrace.h>

#if CV_BUILD_INDEX == 0
#include "../builds/CorvaneLineA_trace.h"
#elif CV_BUILD_INDEX == 1
#include "../builds/CorvaneLineB_trace.h"
#else
#error "CV_BUILD_INDEX selects the build: 0 for CorvaneLineA, 1 for CorvaneLineB"
#endif

// An event passes when its flag is enabled and the session's level admits the event's level.
#define WPP_FLAG_LEVEL_ENABLED(flag, level)                                                                  \
    (WPP_LEVEL_ENABLED(flag) && WPP_CONTROL(WPP_BIT_##flag).Level >= (level))
#define WPP_FLAG_LEVEL_LOGGER(flag, level) WPP_LEVEL_LOGGER(flag)
