// The driver's own view of the event catalogue: for each event its unit, number, level and the
// width of each value, looked up in constant time so that a disabled event costs one test and an
// enabled one a table read.
#pragma once

#include <ntddk.h>
#include "../builds/build_identity.h"
#include "trace_catalogue_list.h"

enum CvTraceValueKind : UCHAR {
    CvTraceKindEnd = 0, // closes an event's list of kinds
    CvTraceKindU32,
    CvTraceKindU64,
    CvTraceKindPtr,
    CvTraceKindStatus,
    CvTraceKindGuid,
};

typedef struct _CvTraceEventShape {
    ULONG Unit;
    ULONG Number;
    ULONG Level;
    UCHAR Kinds[CvTraceMaxEventValues + 1]; // closed by CvTraceKindEnd
} CvTraceEventShape;

// Bytes one value of the kind occupies in the trace message.
constexpr ULONG CvTraceKindWidth(UCHAR Kind) {
    switch (Kind) {
        case CvTraceKindU32:
        case CvTraceKindStatus:
            return 4;
        case CvTraceKindU64:
        case CvTraceKindPtr:
            return 8;
        case CvTraceKindGuid:
            return 16;
        default:
            return 0;
    }
}

constexpr ULONG CvTraceShapeValueCount(const CvTraceEventShape& Shape) {
    ULONG count = 0;
    while (count < CvTraceMaxEventValues && Shape.Kinds[count] != CvTraceKindEnd) {
        ++count;
    }
    return count;
}

// The trace flag of a unit's events; 0 for an unknown unit.
constexpr ULONG CvTraceUnitFlag(ULONG Unit) {
    switch (Unit) {
        case CvTraceUnitDriver:
            return CvTraceFlagDriver;
        case CvTraceUnitDevice:
            return CvTraceFlagDevice;
        case CvTraceUnitStream:
            return CvTraceFlagStream;
        case CvTraceUnitRenderCircuit:
            return CvTraceFlagRenderCircuit;
        case CvTraceUnitCaptureCircuit:
            return CvTraceFlagCaptureCircuit;
        default:
            return 0;
    }
}

// Any IRQL. Null for an event that is not in the catalogue.
const CvTraceEventShape* CvTraceFindShape(ULONG Unit, ULONG Number);

// Any IRQL. The session the provider is enabled for, 0 while it is not.
TRACEHANDLE CvTraceLogger();
