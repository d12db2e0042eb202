// What an audio-stack client asks for: a stream format, how it is offered to the driver (plain
// WAVEFORMATEX or WAVEFORMATEXTENSIBLE behind a KSDATAFORMAT header), and the host-side sample
// conversions used to generate and inspect audio. Host code: doubles are fine here.
#pragma once

#include <ksmedia.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cvhost {

enum class SampleKind : uint32_t { Pcm16 = 1, Pcm24 = 2, Pcm32 = 3, Float32 = 4 };

struct ClientFormat {
    uint32_t SampleRate = 48000;
    uint32_t Channels = 2;
    SampleKind Kind = SampleKind::Pcm16;

    uint32_t BytesPerSample() const;
    uint32_t BlockAlign() const { return Channels * BytesPerSample(); }
    uint32_t BytesPerSecond() const { return BlockAlign() * SampleRate; }
    uint32_t FramesPerMs() const { return SampleRate / 1000; }
    bool operator==(const ClientFormat&) const = default;
};

// "48000 Hz stereo s16" style description.
std::string Describe(const ClientFormat& format);
// s16, s24, s32, f32: the one spelling of sample types on the command line and in every report.
std::string KindName(SampleKind kind);

// The 24 formats the cable supports, in the order its format lists hold them.
std::vector<ClientFormat> CableFormats();

enum class OfferStyle { Extensible, PlainWaveFormatEx };

// A data-format offer as the audio stack passes it: a KSDATAFORMAT header followed by the wave
// format (18 or 40 bytes). FormatSize covers the whole offer.
struct FormatOffer {
    std::vector<uint8_t> Bytes;
    const KSDATAFORMAT* Header() const { return reinterpret_cast<const KSDATAFORMAT*>(Bytes.data()); }
    const WAVEFORMATEX* Wave() const {
        return reinterpret_cast<const WAVEFORMATEX*>(Bytes.data() + sizeof(KSDATAFORMAT));
    }
    WAVEFORMATEX* MutableWave() {
        return reinterpret_cast<WAVEFORMATEX*>(Bytes.data() + sizeof(KSDATAFORMAT));
    }
    // Null for a plain WAVEFORMATEX offer.
    WAVEFORMATEXTENSIBLE* MutableExtensible();
};

FormatOffer MakeOffer(const ClientFormat& format, OfferStyle style = OfferStyle::Extensible);

// Reads a format back from a wave format (as an endpoint lists it); false when it is not one the
// host understands.
bool FormatFromWave(const WAVEFORMATEX* wave, ClientFormat* format);

// One sample as a value in [-1, 1); float samples are returned as stored.
double DecodeSampleValue(const uint8_t* sample, SampleKind kind);
// Rounds to the nearest step and saturates; floats are stored as the nearest single.
void EncodeSampleValue(double value, SampleKind kind, uint8_t* sample);

// Interleaved frames of doubles (frame-major, Channels values per frame) <-> raw bytes.
std::vector<double> DecodeFrames(const std::vector<uint8_t>& bytes, const ClientFormat& format);
std::vector<uint8_t> EncodeFrames(const std::vector<double>& samples, const ClientFormat& format);

} // namespace cvhost
