// Format offers for the simulator: well-formed and malformed wave formats, and an independent
// statement of which of them a cable stream must accept (written from the format rules, not from
// the driver's matcher).
#pragma once

#include "sim_random.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace cablesim {

struct AcceptedFormat {
    uint32_t SampleRate = 0;
    uint32_t Channels = 0;
    uint32_t BytesPerSample = 0;
    uint32_t BlockAlign() const { return Channels * BytesPerSample; }
};

// The wave format bytes (WAVEFORMATEX or WAVEFORMATEXTENSIBLE, possibly truncated or damaged) of
// offer number `choice`, drawn from the random stream: mostly one of the 24 cable formats, the
// rest damaged in one or two fields.
std::vector<uint8_t> MakeWaveFormat(Random& random);

// A well-formed offer of format number index (modulo 24, in the cable's list order).
std::vector<uint8_t> CableFormatOffer(uint32_t index, bool extensible);

// What a cable stream must make of the bytes: the format it runs in, or nothing (refused with
// STATUS_NO_MATCH).
std::optional<AcceptedFormat> ExpectedMatch(const std::vector<uint8_t>& waveFormat);

} // namespace cablesim
