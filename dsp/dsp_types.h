// Records shared by the formats, codecs and rate converters: the internal CableFrame, a stream's
// format, the six conversion counters and the two per-stream converters.
#pragma once

#include <ntddk.h>

// One internal frame at 48 kHz: two signed 32-bit values, full scale 2^31.
typedef struct _CableFrame {
    LONG Left;
    LONG Right;
} CableFrame;
static_assert(sizeof(CableFrame) == 8, "CableFrame is two 32-bit values");

// The limits of a signed 32-bit value. The platform's kernel headers have no <stdint.h> names, and
// their MINLONG is an unsigned literal that compares wrongly with a signed 64-bit sum.
constexpr LONG Int32Max = 0x7FFFFFFF;
constexpr LONG Int32Min = -Int32Max - 1;

enum : ULONG {
    SampleTypePcm16 = 1,
    SampleTypePcm24 = 2,
    SampleTypePcm32 = 3,
    SampleTypeFloat32 = 4,
};

typedef struct _StreamFormat {
    ULONG SampleRate; // 16000, 24000 or 48000
    ULONG Channels;   // 1 or 2
    ULONG SampleType; // 1 to 4
} StreamFormat;
static_assert(sizeof(StreamFormat) == 12, "StreamFormat is three 32-bit fields");

typedef struct _ConversionCounters {
    ULONG64 FramesIn;
    ULONG64 FramesOut;
    ULONG64 ClippedSamples;
    ULONG64 NanSamples;
    ULONG64 DecodeInexactSamples;
    ULONG64 EncodeInexactSamples;
} ConversionCounters;
static_assert(sizeof(ConversionCounters) == 48, "six 64-bit counters");

#define CableSampleRate 48000u
#define RenderHistoryFrames 97u
#define CaptureHistoryFrames 193u
#define InterpolationPhaseTaps 97u
#define DecimationTaps 193u
// CableFrames the end-of-stream drain of a rate-converting render converter yields.
#define RenderFlushCableFrames 192u

typedef struct _RenderConverter {
    StreamFormat Format;
    ULONG Factor; // 48000 / SampleRate; 0 = not configured
    ULONG HistoryIndex;
    CableFrame History[RenderHistoryFrames];
    ConversionCounters Counters;
} RenderConverter;

typedef struct _CaptureConverter {
    StreamFormat Format;
    ULONG Factor;
    ULONG Phase;
    ULONG HistoryIndex;
    CableFrame History[CaptureHistoryFrames];
    ConversionCounters Counters;
} CaptureConverter;
