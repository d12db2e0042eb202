// What a route's command line asks for, before any driver is loaded: each recording's file, the
// fields of its format that were given, its mode and its file type; and how a recording's format
// is chosen when fields are left out (a copy is a copy: the input's own format, or the nearest the
// cable carries).
#pragma once

#include "audiostack/wave_format.h"
#include "media/audio_file.h"
#include "media/format_request.h"
#include "media/output_files.h"

#include <ksmedia.h>

#include <optional>
#include <string>

namespace corvane {

struct RecordPlan {
    std::string Path; // "-": standard output
    cvmedia::FormatRequest Requested;
    std::optional<cvmedia::Container> Container; // given with ,container=; otherwise the extension's
    GUID Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    std::string ModeName = "default";
};

// OUT[:RATE[:CH[:TYPE]]][,mode=raw|default|communications][,container=wav|raw]. The format's fields
// follow the file name's extension, so a path may itself hold a colon; empty fields are left to the
// input. On failure *error names the field that is wrong and why.
bool ParseRecord(const std::string& text, RecordPlan* plan, std::string* error);

// The format a recording without every format field starts from: the input's own when the cable
// carries it, otherwise the nearest it carries (rate, then channels, then sample type).
// `inputNative` is false when the input's samples are none of s16, s24, s32, f32 (u8, double,
// compressed...), so that its f32 decoding stands for them.
cvhost::ClientFormat NearestCableFormat(const cvhost::ClientFormat& input);

// Up to four of the cable's formats nearest to `wanted`, as "48000:2:s16, ...".
std::string NearestFormats(const cvhost::ClientFormat& wanted);

bool CableCarries(const cvhost::ClientFormat& format);

} // namespace corvane
