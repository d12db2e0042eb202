/*
 * Implements the format helpers: sizes and names of a ClientFormat, the cable's format list,
 * building a KSDATAFORMAT-plus-wave offer byte by byte, reading a wave format back, and converting
 * between raw samples and doubles. Offers are assembled in one byte vector by copying each header
 * in, so Header, Wave and MutableExtensible all view those bytes at fixed offsets. Integer samples
 * decode with full scale 1.0 at 2^(bits-1) and encode back with rounding and saturation, so
 * decoding and re-encoding an integer sample returns the same value.
 */
#include "audiostack/wave_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cvhost {

uint32_t ClientFormat::BytesPerSample() const {
    // Pcm32 and Float32 both take the default of 4 bytes.
    switch (Kind) {
        case SampleKind::Pcm16:
            return 2;
        case SampleKind::Pcm24:
            return 3;
        default:
            return 4;
    }
}

std::string KindName(SampleKind kind) {
    switch (kind) {
        case SampleKind::Pcm16:
            return "s16";
        case SampleKind::Pcm24:
            return "s24";
        case SampleKind::Pcm32:
            return "s32";
        case SampleKind::Float32:
            return "f32";
    }
    return "?";
}

std::string Describe(const ClientFormat& format) {
    // Any channel count other than 1 or 2 is shown as "?ch".
    std::string channels = format.Channels == 1 ? "mono" : format.Channels == 2 ? "stereo" : "?ch";
    return std::to_string(format.SampleRate) + " Hz " + channels + " " + KindName(format.Kind);
}

std::vector<ClientFormat> CableFormats() {
    std::vector<ClientFormat> formats;
    // 3 rates x 2 channel counts x 4 kinds make the 24 formats, rate outermost: 48000 mono s16,
    // s24, s32, f32, then 48000 stereo, and so on.
    for (uint32_t rate : {48000u, 24000u, 16000u}) {
        for (uint32_t channels : {1u, 2u}) {
            for (SampleKind kind :
                 {SampleKind::Pcm16, SampleKind::Pcm24, SampleKind::Pcm32, SampleKind::Float32}) {
                formats.push_back({rate, channels, kind});
            }
        }
    }
    return formats;
}

WAVEFORMATEXTENSIBLE* FormatOffer::MutableExtensible() {
    // A plain offer holds only KSDATAFORMAT plus WAVEFORMATEX, shorter than this, so it yields
    // null.
    if (Bytes.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE)) {
        return nullptr;
    }
    return reinterpret_cast<WAVEFORMATEXTENSIBLE*>(Bytes.data() + sizeof(KSDATAFORMAT));
}

FormatOffer MakeOffer(const ClientFormat& format, OfferStyle style) {
    const bool isFloat = format.Kind == SampleKind::Float32;
    const GUID& subFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    const size_t waveSize =
        style == OfferStyle::Extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);

    FormatOffer offer;
    // Zero-filled first, so every header and wave field not set below reads as zero.
    offer.Bytes.assign(sizeof(KSDATAFORMAT) + waveSize, 0);
    KSDATAFORMAT header{};
    // FormatSize covers the header and the wave format together.
    header.FormatSize = static_cast<ULONG>(offer.Bytes.size());
    header.SampleSize = format.BlockAlign();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = subFormat;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(offer.Bytes.data(), &header, sizeof(header));

    WAVEFORMATEX wave{};
    // An extensible offer always carries the extensible tag and keeps the float/PCM choice in its
    // SubFormat; a plain offer puts that choice in the tag itself.
    wave.wFormatTag = style == OfferStyle::Extensible ? WAVE_FORMAT_EXTENSIBLE
                                                      : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    wave.nChannels = static_cast<WORD>(format.Channels);
    wave.nSamplesPerSec = format.SampleRate;
    wave.nAvgBytesPerSec = format.BytesPerSecond();
    wave.nBlockAlign = static_cast<WORD>(format.BlockAlign());
    wave.wBitsPerSample = static_cast<WORD>(8 * format.BytesPerSample());
    // 22 bytes follow WAVEFORMATEX in the extensible layout: valid bits (2), channel mask (4) and
    // the SubFormat GUID (16).
    wave.cbSize = style == OfferStyle::Extensible ? 22 : 0;
    std::memcpy(offer.Bytes.data() + sizeof(KSDATAFORMAT), &wave, sizeof(wave));

    if (style == OfferStyle::Extensible) {
        // Written after the WAVEFORMATEX copy, so these fields fill the extension bytes after it;
        // the extensible offer is sized for them, so the pointer is not null here.
        WAVEFORMATEXTENSIBLE* extensible = offer.MutableExtensible();
        extensible->Samples.wValidBitsPerSample = wave.wBitsPerSample;
        extensible->dwChannelMask =
            format.Channels == 1 ? SPEAKER_FRONT_CENTER : (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
        extensible->SubFormat = subFormat;
    }
    return offer;
}

bool FormatFromWave(const WAVEFORMATEX* wave, ClientFormat* format) {
    if (wave == nullptr) {
        return false;
    }
    bool isFloat = false;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        GUID subFormat;
        std::memcpy(&subFormat, &extensible->SubFormat, sizeof(GUID));
        // Extensible formats count as float only with the IEEE float SubFormat; any other
        // SubFormat is read as integer PCM.
        isFloat = IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    } else if (wave->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        isFloat = true;
    } else if (wave->wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    ClientFormat result;
    result.SampleRate = wave->nSamplesPerSec;
    result.Channels = wave->nChannels;
    switch (wave->wBitsPerSample) {
        case 16:
            result.Kind = SampleKind::Pcm16;
            break;
        case 24:
            result.Kind = SampleKind::Pcm24;
            break;
        case 32:
            // Only 32 bits may be float; a float format with 16 or 24 bits reaches the check below
            // and is rejected.
            result.Kind = isFloat ? SampleKind::Float32 : SampleKind::Pcm32;
            break;
        default:
            return false;
    }
    if (isFloat && result.Kind != SampleKind::Float32) {
        return false;
    }
    *format = result;
    return true;
}

double DecodeSampleValue(const uint8_t* sample, SampleKind kind) {
    switch (kind) {
        case SampleKind::Pcm16: {
            int16_t v;
            std::memcpy(&v, sample, 2);
            // Dividing by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            return v / 32768.0;
        }
        case SampleKind::Pcm24: {
            // The little-endian bytes go into bits 8..31 and the arithmetic shift right by 8
            // sign-extends them, e.g. bytes 00 00 80 give -8388608, which decodes to -1.0.
            int32_t v = static_cast<int32_t>(static_cast<uint32_t>(sample[0]) << 8 |
                                             static_cast<uint32_t>(sample[1]) << 16 |
                                             static_cast<uint32_t>(sample[2]) << 24) >>
                        8;
            return v / 8388608.0;
        }
        case SampleKind::Pcm32: {
            int32_t v;
            std::memcpy(&v, sample, 4);
            return v / 2147483648.0;
        }
        case SampleKind::Float32: {
            float v;
            std::memcpy(&v, sample, 4);
            return v;
        }
    }
    // Reached only for a kind value outside the enum.
    return 0.0;
}

namespace {

int64_t RoundAndLimit(double scaled, int64_t limit) {
    // nearbyint rounds in the current rounding mode; clamping in double before the integer cast
    // keeps huge inputs such as 1e12 from overflowing it, e.g. 1.0 in Pcm16 scales to 32768 and
    // saturates to 32767.
    double rounded = std::nearbyint(scaled);
    return static_cast<int64_t>(
        std::clamp(rounded, static_cast<double>(-limit), static_cast<double>(limit - 1)));
}

} // namespace

void EncodeSampleValue(double value, SampleKind kind, uint8_t* sample) {
    switch (kind) {
        case SampleKind::Pcm16: {
            auto v = static_cast<int16_t>(RoundAndLimit(value * 32768.0, 32768));
            std::memcpy(sample, &v, 2);
            return;
        }
        case SampleKind::Pcm24: {
            // A negative value keeps its two's complement bits; only the low 24 are stored, least
            // significant byte first.
            auto v = static_cast<uint32_t>(RoundAndLimit(value * 8388608.0, 8388608));
            sample[0] = static_cast<uint8_t>(v);
            sample[1] = static_cast<uint8_t>(v >> 8);
            sample[2] = static_cast<uint8_t>(v >> 16);
            return;
        }
        case SampleKind::Pcm32: {
            auto v = static_cast<int32_t>(RoundAndLimit(value * 2147483648.0, 2147483648LL));
            std::memcpy(sample, &v, 4);
            return;
        }
        case SampleKind::Float32: {
            // Floats are not clamped; values beyond ±1 are stored as they are.
            auto v = static_cast<float>(value);
            std::memcpy(sample, &v, 4);
            return;
        }
    }
}

std::vector<double> DecodeFrames(const std::vector<uint8_t>& bytes, const ClientFormat& format) {
    const uint32_t bytesPerSample = format.BytesPerSample();
    // Trailing bytes short of a whole sample are dropped, e.g. 7 bytes of Pcm16 give 3 samples.
    std::vector<double> samples(bytes.size() / bytesPerSample);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = DecodeSampleValue(bytes.data() + i * bytesPerSample, format.Kind);
    }
    return samples;
}

std::vector<uint8_t> EncodeFrames(const std::vector<double>& samples, const ClientFormat& format) {
    const uint32_t bytesPerSample = format.BytesPerSample();
    std::vector<uint8_t> bytes(samples.size() * bytesPerSample);
    for (size_t i = 0; i < samples.size(); ++i) {
        EncodeSampleValue(samples[i], format.Kind, bytes.data() + i * bytesPerSample);
    }
    return bytes;
}

} // namespace cvhost
