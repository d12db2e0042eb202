// The one path by which an event leaves the driver: each value becomes its own (pointer, length)
// item of the system's trace-message routine, in catalogue order, with the unit's message GUID.
#include "cv_diagnostics.h"
#include "trace_shapes.h"

#include <evntrace.h>

namespace {

// Sequence number, message GUID, system information and time stamp (0x2B): what a reader needs to
// order the events of several sessions and to find each event's format.
constexpr ULONG CvTraceMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_SYSTEMINFO | TRACE_MESSAGE_TIMESTAMP;

constexpr ULONG MaxValues = 32;

struct MessageItem {
    const void* Data;
    SIZE_T Length;
};

// The values must have the catalogue's count and widths: an event of another shape would be
// decoded into the wrong fields, so it is a programming error and is not sent.
BOOLEAN ValuesMatchShape(const CvTraceEventShape* Shape, const CvTraceValue* Values, ULONG Count) {
    if (Count != CvTraceShapeValueCount(*Shape)) {
        return FALSE;
    }
    for (ULONG i = 0; i < Count; ++i) {
        if (Values[i].Size != CvTraceKindWidth(Shape->Kinds[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

// Any IRQL; no lock. Callers use CV_TRACE, which has already made the enable test.
VOID CvTraceEmitValues(ULONG Unit, ULONG Number, CvTraceValue* Values, ULONG Count) {
    const CvTraceEventShape* shape = CvTraceFindShape(Unit, Number);
    NT_ASSERT(shape != nullptr);
    NT_ASSERT(Count <= MaxValues);
    if (shape == nullptr || Count > MaxValues) {
        return;
    }
    BOOLEAN shapeMatches = ValuesMatchShape(shape, Values, Count);
    NT_ASSERT(shapeMatches);
    if (!shapeMatches) {
        return;
    }
    TRACEHANDLE logger = CvTraceLogger();
    if (logger == 0) {
        return;
    }

    // The item list is closed by the first null pointer, so the unused tail stays null.
    MessageItem items[MaxValues + 1] = {};
    for (ULONG i = 0; i < Count; ++i) {
        // The helpers return values by copy, so the data pointer is set only here, where the
        // storage has its final address.
        Values[i].Data = &Values[i].Storage;
        items[i].Data = Values[i].Data;
        items[i].Length = Values[i].Size;
    }

    // The platform's routine takes the message GUID through a non-constant pointer.
    GUID messageGuid = CvBuildIdentity.MessageGuids[Unit];
#define CV_ITEM(i) items[i].Data, items[i].Length
    WmiTraceMessage(logger, CvTraceMessageFlags, &messageGuid, (USHORT)Number, CV_ITEM(0), CV_ITEM(1),
                    CV_ITEM(2), CV_ITEM(3), CV_ITEM(4), CV_ITEM(5), CV_ITEM(6), CV_ITEM(7), CV_ITEM(8),
                    CV_ITEM(9), CV_ITEM(10), CV_ITEM(11), CV_ITEM(12), CV_ITEM(13), CV_ITEM(14), CV_ITEM(15),
                    CV_ITEM(16), CV_ITEM(17), CV_ITEM(18), CV_ITEM(19), CV_ITEM(20), CV_ITEM(21), CV_ITEM(22),
                    CV_ITEM(23), CV_ITEM(24), CV_ITEM(25), CV_ITEM(26), CV_ITEM(27), CV_ITEM(28), CV_ITEM(29),
                    CV_ITEM(30), CV_ITEM(31), (const void*)nullptr);
#undef CV_ITEM
}
