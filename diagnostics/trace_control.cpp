// Tracing on and off for the driver, and the enable test every event makes first. The control
// block is written by the trace controller on other threads while the driver reads it, so every
// read is an atomic relaxed load: a stale value only drops or lets through one event at the
// moment tracing changes, which the system tolerates (it discards events for a session that went
// away).
#include "cv_diagnostics.h"
#include "trace_shapes.h"

WPP_TRACE_CONTROL_BLOCK CvTraceControl;

// PASSIVE_LEVEL; DriverEntry, before anything else emits.
VOID CvTraceStart(PDRIVER_OBJECT DriverObject) {
    WppInitKm(DriverObject, &CvBuildIdentity.TraceControlGuid, &CvTraceControl);
}

// PASSIVE_LEVEL; unload or a failed DriverEntry. No event may be emitted afterwards.
VOID CvTraceStop(PDRIVER_OBJECT DriverObject) {
    WppCleanupKm(DriverObject);
}

// Any IRQL; no lock.
BOOLEAN CvTraceIsEnabled(ULONG Unit, ULONG Number) {
    if (ReadULong64NoFence(&CvTraceControl.Logger) == 0) {
        return FALSE;
    }
    const CvTraceEventShape* shape = CvTraceFindShape(Unit, Number);
    NT_ASSERT(shape != nullptr);
    if (shape == nullptr) {
        return FALSE;
    }
    ULONG flags = ReadULongNoFence(&CvTraceControl.Flags);
    UCHAR level = ReadUCharNoFence(&CvTraceControl.Level);
    return (flags & CvTraceUnitFlag(Unit)) != 0 && level >= shape->Level;
}
