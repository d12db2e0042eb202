// Stream formats as people write them on the command line: RATE:CH:TYPE with TYPE one of s16, s24,
// s32, f32 (the one spelling every command and report uses), rates also as 48k or 44.1k, and any
// field left empty to keep what another format already has ("16000", "::f32", "48k:1").
#pragma once

#include "audiostack/wave_format.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cvmedia {

// Bounds a format on the command line must keep: beyond them a number is a typing error, not a
// format anyone plays.
constexpr uint32_t MinimumRate = 1000;
constexpr uint32_t MaximumRate = 768000;
constexpr uint32_t MaximumChannels = 32;

struct FormatRequest {
    std::optional<uint32_t> Rate;
    std::optional<uint32_t> Channels;
    std::optional<cvhost::SampleKind> Kind;

    bool Complete() const { return Rate && Channels && Kind; }
    bool Empty() const { return !Rate && !Channels && !Kind; }
    // The given fields over `base`.
    cvhost::ClientFormat Over(const cvhost::ClientFormat& base) const;
};

// RATE[:CH[:TYPE]] with empty fields allowed. On failure *error names the field and what is wrong
// with it ("rate '48x' is not a number of Hz (48000, 48k or 44.1k)").
bool ParseFormatRequest(const std::string& text, FormatRequest* request, std::string* error);
// A whole format: every field given.
std::optional<cvhost::ClientFormat> ParseFormat(const std::string& text, std::string* error = nullptr);
bool ParseRate(const std::string& text, uint32_t* rate, std::string* error);

std::string FormatText(const cvhost::ClientFormat& format); // "48000:2:s16", the inverse
std::string TypeName(cvhost::SampleKind kind);              // s16, s24, s32, f32

} // namespace cvmedia
