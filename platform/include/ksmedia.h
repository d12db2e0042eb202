// Kernel-streaming data formats, wave formats and the audio GUIDs the driver uses, with their
// public values. Written for this project.
#pragma once

#include "ntddk.h"

// Format tags for WAVEFORMATEX.wFormatTag; with WAVE_FORMAT_EXTENSIBLE the real sample format is
// the SubFormat GUID of WAVEFORMATEXTENSIBLE, and cbSize counts the 22 bytes (40 - 18) that follow
// the base record.
#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// Bits of dwChannelMask, one per speaker position; a stereo stream sets 0x1 | 0x2 = 0x3.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4

#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// Eight-byte aligned, as the platform's (a union with a LONGLONG there).
typedef struct alignas(8) KSDATAFORMAT {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
} KSDATAFORMAT, *PKSDATAFORMAT;
// Four ULONGs and three GUIDs: 4*4 + 3*16 = 64 bytes, so alignment adds no padding.
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");

#pragma pack(push, 1)
// Packing to one byte keeps this at 2+2+4+4+2+2+2 = 18 bytes; natural alignment would pad it to 20
// and shift every later member.
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;

// Samples holds one WORD under three names, so 18 + 2 + 4 + 16 = 40 bytes.
typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

// Byte-packed, as the platform declares it beside the other wave-format records. GCC warns that
// the packing lowers the eight-byte alignment KSDATAFORMAT asks for; that is the platform's layout.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
#pragma pack(push, 1)
// The wave format follows the data format directly at byte 64, with no gap, giving 64 + 40 = 104.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "descriptor is 104 bytes");

// Inline constexpr gives each GUID a single definition across every file that includes this
// header, and lets constant expressions use it.
#define CV_DEFINE_GUID(Name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                      \
    inline constexpr GUID Name = {(ULONG)(l), (USHORT)(w1), (USHORT)(w2), {b1, b2, b3, b4, b5, b6, b7, b8}}

CV_DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
// Data1 of each subtype equals its wave format tag (1 for PCM, 3 for float), and the remaining
// fields match KSDATAFORMAT_TYPE_AUDIO's.
CV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
               0x71);
CV_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
               0x38, 0x9B, 0x71);
CV_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00,
               0x55, 0x59, 0x5A);
CV_DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, 0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22,
               0x8D, 0x2A, 0xF3);
CV_DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9,
               0x56, 0xCF);
CV_DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, 0x98951333, 0xB9CD, 0x48B1, 0xA0, 0xA3, 0xFF, 0x40,
               0x68, 0x2D, 0x73, 0xF7);
CV_DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
CV_DEFINE_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31,
               0x96);
CV_DEFINE_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22,
               0x31, 0x96);
