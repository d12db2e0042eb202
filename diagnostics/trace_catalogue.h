// The trace-event contract of the whole driver. Every event goes through CV_TRACE, which tests the
// provider's enable flags and level for the event before any value is evaluated, then passes each
// value as its own item with its width (4 bytes for 32-bit values, 8 for 64-bit values and
// pointers, 16 for a GUID). Levels and flags come from the catalogue (trace_catalogue_list.h),
// which is also the source the host-side decoder is generated from.
#pragma once

#include <ntddk.h>
#include "../builds/build_identity.h"

typedef struct _CvTraceValue {
    const void* Data;
    ULONG Size;
    union {
        ULONG U32;
        ULONG64 U64;
        GUID Guid;
    } Storage;
} CvTraceValue;

FORCEINLINE CvTraceValue CvU32(ULONG Value) {
    CvTraceValue v{};
    v.Storage.U32 = Value;
    v.Size = 4;
    return v;
}
FORCEINLINE CvTraceValue CvStatus(NTSTATUS Status) {
    return CvU32((ULONG)Status);
}
FORCEINLINE CvTraceValue CvU64(ULONG64 Value) {
    CvTraceValue v{};
    v.Storage.U64 = Value;
    v.Size = 8;
    return v;
}
FORCEINLINE CvTraceValue CvPtr(const void* Value) {
    return CvU64((ULONG64)(ULONG_PTR)Value);
}
FORCEINLINE CvTraceValue CvGuid(const GUID& Value) {
    CvTraceValue v{};
    v.Storage.Guid = Value;
    v.Size = 16;
    return v;
}

// True when the provider is enabled for the event's flag and level. Unit is a CvTraceUnit.
BOOLEAN CvTraceIsEnabled(ULONG Unit, ULONG Number);
// Emits the event with Count values (at most 32). Callers use CV_TRACE.
VOID CvTraceEmitValues(ULONG Unit, ULONG Number, CvTraceValue* Values, ULONG Count);

#define CV_TRACE(Unit, Number, ...)                                                                          \
    do {                                                                                                     \
        if (CvTraceIsEnabled((Unit), (Number))) {                                                            \
            CvTraceValue cvTraceValues_[] = {CvU32(0) __VA_OPT__(, ) __VA_ARGS__};                           \
            CvTraceEmitValues((Unit), (Number), cvTraceValues_ + 1,                                          \
                              (ULONG)(sizeof(cvTraceValues_) / sizeof(cvTraceValues_[0])) - 1);              \
        }                                                                                                    \
    } while (0)
