// Audio names the current kit's ksmedia.h declares and mingw-w64 10's does not, written from the
// platform's documentation (learn.microsoft.com, Windows Driver Kit reference pages). The staged
// ksmedia.h (stage_kit_headers.sh) includes this after mingw's; never part of any driver build.
#pragma once

// Audio signal processing modes (ksmedia.h): reference page "Audio signal processing modes".
// The STATIC_ form follows the kit's own convention for GUID constants (l, w1, w2, b1..b8).
#define STATIC_AUDIO_SIGNALPROCESSINGMODE_DEFAULT                                                            \
    0xC18E2F7E, 0x933D, 0x4965, 0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3
#define STATIC_AUDIO_SIGNALPROCESSINGMODE_RAW                                                                \
    0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF
#define STATIC_AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS                                                     \
    0x98951333, 0xB9CD, 0x48B1, 0xA0, 0xA3, 0xFF, 0x40, 0x68, 0x2D, 0x73, 0xF7
DEFINE_GUIDSTRUCT("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3", AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
#define AUDIO_SIGNALPROCESSINGMODE_DEFAULT DEFINE_GUIDNAMED(AUDIO_SIGNALPROCESSINGMODE_DEFAULT)
DEFINE_GUIDSTRUCT("9E90EA20-B493-4FD1-A1A8-7E1361A956CF", AUDIO_SIGNALPROCESSINGMODE_RAW);
#define AUDIO_SIGNALPROCESSINGMODE_RAW DEFINE_GUIDNAMED(AUDIO_SIGNALPROCESSINGMODE_RAW)
DEFINE_GUIDSTRUCT("98951333-B9CD-48B1-A0A3-FF40682D73F7", AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS);
#define AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS DEFINE_GUIDNAMED(AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)

// KSDATAFORMAT_WAVEFORMATEXTENSIBLE (ksmedia.h): reference page "KSDATAFORMAT_WAVEFORMATEXTENSIBLE
// structure": a KSDATAFORMAT followed by a WAVEFORMATEXTENSIBLE, 104 bytes. Its packing is not on
// the page; it is taken as byte-packed like its sibling KSDATAFORMAT_WAVEFORMATEX, which mingw's
// ksmedia.h declares under pshpack1.h.
#include <pshpack1.h>
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#include <poppack.h>
