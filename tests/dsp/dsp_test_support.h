// Helpers shared by the dsp tests: byte packing, counter comparison and seeded random sources.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "dsp/dsp_types.h"

// Operators for the driver's C records live in the global namespace so that GoogleTest finds them.
inline bool operator==(const ConversionCounters& a, const ConversionCounters& b) {
    // Compares the whole record byte by byte, so any field added to ConversionCounters is compared
    // without a change here.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline std::ostream& operator<<(std::ostream& out, const ConversionCounters& c) {
    // Gives GoogleTest a readable form of the counters for failure messages.
    return out << "{in " << c.FramesIn << ", out " << c.FramesOut << ", clipped " << c.ClippedSamples
               << ", nan " << c.NanSamples << ", decode-inexact " << c.DecodeInexactSamples
               << ", encode-inexact " << c.EncodeInexactSamples << "}";
}

inline bool operator==(const CableFrame& a, const CableFrame& b) {
    return a.Left == b.Left && a.Right == b.Right;
}

inline std::ostream& operator<<(std::ostream& out, const CableFrame& f) {
    return out << "(" << f.Left << ", " << f.Right << ")";
}

namespace dsptest {

// Counters with only the named lossy events set (frames stay 0).
inline ConversionCounters Events(uint64_t clipped, uint64_t nan, uint64_t decodeInexact,
                                 uint64_t encodeInexact) {
    // Value-initialisation zeroes the frame counts and every other field, so a comparison with
    // this record checks the frame counts as 0.
    ConversionCounters c{};
    c.ClippedSamples = clipped;
    c.NanSamples = nan;
    c.DecodeInexactSamples = decodeInexact;
    c.EncodeInexactSamples = encodeInexact;
    return c;
}

// Puts the least significant byte first: 0x11223344 becomes {0x44, 0x33, 0x22, 0x11}.
inline std::array<UCHAR, 4> LittleEndian32(uint32_t word) {
    return {static_cast<UCHAR>(word), static_cast<UCHAR>(word >> 8), static_cast<UCHAR>(word >> 16),
            static_cast<UCHAR>(word >> 24)};
}

// Reassembles count bytes, least significant first. A count of 3 gives a 24-bit word without sign
// extension.
inline uint32_t ReadLittleEndian(const UCHAR* bytes, size_t count) {
    uint32_t word = 0;
    for (size_t i = 0; i < count; ++i) {
        word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return word;
}

// 24 entries: the rates 48000, 24000 and 16000, each with 1 then 2 channels, each with the third
// field running from 1 to 4. EveryListedFormatIsAcceptedByTheMatcher compares these by index, so
// this order must match the driver's list order.
inline constexpr StreamFormat AllSupportedFormats[] = {
    {48000, 1, 1}, {48000, 1, 2}, {48000, 1, 3}, {48000, 1, 4}, {48000, 2, 1}, {48000, 2, 2},
    {48000, 2, 3}, {48000, 2, 4}, {24000, 1, 1}, {24000, 1, 2}, {24000, 1, 3}, {24000, 1, 4},
    {24000, 2, 1}, {24000, 2, 2}, {24000, 2, 3}, {24000, 2, 4}, {16000, 1, 1}, {16000, 1, 2},
    {16000, 1, 3}, {16000, 1, 4}, {16000, 2, 1}, {16000, 2, 2}, {16000, 2, 3}, {16000, 2, 4},
};

} // namespace dsptest
