// The enable test every event makes first, and the session an enabled event goes to. Both read
// the provider's enable state through the trace preprocessor's macros: the driver's own events
// are the CvTraceDriver flag, everything else the CvTraceStreaming flag (trace_wpp.h).
#include "cv_diagnostics.h"
#include "trace_shapes.h"
#include "trace_wpp.h"

#include "trace_control.tmh"

// Any IRQL; no lock.
BOOLEAN CvTraceIsEnabled(ULONG Unit, ULONG Number) {
    const CvTraceEventShape* shape = CvTraceFindShape(Unit, Number);
    NT_ASSERT(shape != nullptr);
    if (shape == nullptr) {
        return FALSE;
    }
    UCHAR level = (UCHAR)shape->Level;
    switch (CvTraceUnitFlag(Unit)) {
        case CvTraceFlagDriver:
            return WPP_FLAG_LEVEL_ENABLED(CvTraceDriver, level) ? TRUE : FALSE;
        case CvTraceFlagStream:
            return WPP_FLAG_LEVEL_ENABLED(CvTraceStreaming, level) ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

// Any IRQL; no lock. Both flags belong to the one control GUID, so they share its session.
TRACEHANDLE CvTraceLogger() {
    return WPP_LEVEL_LOGGER(CvTraceDriver);
}
