// The two build identities of the cable. The driver sources compile once per identity; the
// identity selected by CV_BUILD_INDEX (0 = CorvaneLineA, 1 = CorvaneLineB) is CvBuildIdentity.
// Host tools read both through CvBuildIdentities.
#pragma once

#include <ntddk.h>

#define CV_POOL_TAG(a, b, c, d) ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))

enum CvTraceUnit : ULONG {
    CvTraceUnitDriver = 0,
    CvTraceUnitDevice = 1,
    CvTraceUnitStream = 2,
    CvTraceUnitRenderCircuit = 3,
    CvTraceUnitCaptureCircuit = 4,
    CvTraceUnitCount = 5,
};

typedef struct _CV_BUILD_IDENTITY {
    PCSTR BuildName;
    PCWSTR RenderCircuitName;
    PCWSTR CaptureCircuitName;
    ULONG DriverPoolTag;
    GUID RenderComponentId;
    GUID CaptureComponentId;
    GUID TraceControlGuid;
    GUID MessageGuids[CvTraceUnitCount];
} CV_BUILD_IDENTITY;

// Circuit names are written as the platform writes wide strings. The system side on Linux reads
// this table too, where WCHAR is char16_t (ntddk.h says why), so there the same text is u"...".
#if defined(CV_WCHAR_IS_CHAR16)
#define CV_IDENTITY_TEXT(text) u##text
#else
#define CV_IDENTITY_TEXT(text) L##text
#endif

// Internal linkage: driver and system-side translation units each keep their own copy, as their
// WCHAR spellings differ.
#define CV_BUILD_IDENTITY_COUNT 2
static constexpr CV_BUILD_IDENTITY CvBuildIdentities[CV_BUILD_IDENTITY_COUNT] = {
    {
        "CorvaneLineA",
        CV_IDENTITY_TEXT("CorvaneLineA-Render"),
        CV_IDENTITY_TEXT("CorvaneLineA-Capture"),
        CV_POOL_TAG('C', 'v', 'L', 'a'),
        {0x5b1f3c10, 0x7a21, 0x4c3e, {0x9d, 0x41, 0x2e, 0x8a, 0x61, 0x0c, 0xa1, 0x01}},
        {0x5b1f3c10, 0x7a21, 0x4c3e, {0x9d, 0x41, 0x2e, 0x8a, 0x61, 0x0c, 0xa1, 0x02}},
        {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x00}},
        {
            {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x10}},
            {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x11}},
            {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x12}},
            {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x13}},
            {0x0c7e5a3d, 0x1b6f, 0x4f0a, {0x8e, 0x52, 0x73, 0x19, 0xd4, 0x2b, 0xa0, 0x14}},
        },
    },
    {
        "CorvaneLineB",
        CV_IDENTITY_TEXT("CorvaneLineB-Render"),
        CV_IDENTITY_TEXT("CorvaneLineB-Capture"),
        CV_POOL_TAG('C', 'v', 'L', 'b'),
        {0x8d2e4f61, 0x3c90, 0x47b2, {0xa6, 0x1d, 0x5f, 0x30, 0x92, 0xe7, 0xb1, 0x01}},
        {0x8d2e4f61, 0x3c90, 0x47b2, {0xa6, 0x1d, 0x5f, 0x30, 0x92, 0xe7, 0xb1, 0x02}},
        {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x00}},
        {
            {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x10}},
            {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x11}},
            {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x12}},
            {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x13}},
            {0xe34a9b72, 0x6d18, 0x4a55, {0xb3, 0x07, 0x4c, 0xe1, 0x28, 0x9f, 0xb0, 0x14}},
        },
    },
};

#ifdef CV_BUILD_INDEX
static constexpr const CV_BUILD_IDENTITY& CvBuildIdentity = CvBuildIdentities[CV_BUILD_INDEX];
#endif

// Buffers the driver allocates itself (packet buffers, packet table, CaptureFifo storage).
#define CvBufferPoolTag CV_POOL_TAG('V', 'o', 'A', 'd')
