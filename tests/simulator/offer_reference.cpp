/*
 * Builds wave-format offers as raw WAVEFORMATEX or WAVEFORMATEXTENSIBLE bytes and judges them with
 * a reference matcher. WellFormed lays out a valid offer from a rate, a channel count and a sample
 * code. CableFormatOffer maps an index onto WellFormed, and MakeWaveFormat draws an offer at
 * random and sometimes passes it through Damage once or twice. ExpectedMatch reads the same byte
 * offsets back and returns the format only when every field agrees with the accepted rates,
 * channel counts and sample widths and with the sizes derived from them. Read and Write copy
 * fields with memcpy, so no alignment is assumed.
 */
#include "offer_reference.h"

#include <ksmedia.h>

#include <cstring>

namespace cablesim {
namespace {

// 18 bytes is the WAVEFORMATEX header up to and including cbSize; 40 adds the 22 extension bytes
// that cbSize must announce.
constexpr size_t PlainBytes = 18;
constexpr size_t ExtensibleBytes = 40;
constexpr uint16_t TagPcm = 1;
constexpr uint16_t TagFloat = 3;
constexpr uint16_t TagExtensible = 0xFFFE;

// Offsets of the WAVEFORMATEXTENSIBLE fields (little-endian, packed).
enum Offset : size_t {
    Tag = 0,
    Channels = 2,
    Rate = 4,
    AvgBytes = 8,
    BlockAlign = 12,
    Bits = 14,
    CbSize = 16,
    ValidBits = 18,
    ChannelMask = 20,
    SubFormat = 24,
};

template <typename T> T Read(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Skips a field that would run past the end, so a damage aimed at the extension fields of a plain
// 18-byte offer, or at a truncated one, leaves the bytes unchanged.
template <typename T> void Write(std::vector<uint8_t>& bytes, size_t offset, T value) {
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
}

bool SubFormatIs(const std::vector<uint8_t>& bytes, const GUID& guid) {
    return std::memcmp(bytes.data() + SubFormat, &guid, sizeof(GUID)) == 0;
}

// A well-formed offer of rate, channels and sample code (1..4).
std::vector<uint8_t> WellFormed(uint32_t rate, uint16_t channels, uint32_t code, bool extensible) {
    // Sample code 1 gives 2-byte samples, 2 gives 3, and 3 and 4 give 4; only code 4 is float. For
    // example, 48000 Hz stereo with code 2 gives a block align of 6 and 288000 average bytes per
    // second.
    const uint16_t bytesPerSample = code == 1 ? 2 : code == 2 ? 3 : 4;
    const uint16_t blockAlign = static_cast<uint16_t>(channels * bytesPerSample);
    std::vector<uint8_t> bytes(extensible ? ExtensibleBytes : PlainBytes, 0);
    const bool isFloat = code == 4;
    // An extensible offer always carries tag 0xFFFE and names float or PCM in its sub-format
    // instead.
    Write<uint16_t>(bytes, Tag, extensible ? TagExtensible : isFloat ? TagFloat : TagPcm);
    Write<uint16_t>(bytes, Channels, channels);
    Write<uint32_t>(bytes, Rate, rate);
    Write<uint32_t>(bytes, AvgBytes, rate * blockAlign);
    Write<uint16_t>(bytes, BlockAlign, blockAlign);
    Write<uint16_t>(bytes, Bits, static_cast<uint16_t>(8 * bytesPerSample));
    Write<uint16_t>(bytes, CbSize, extensible ? 22 : 0);
    if (extensible) {
        Write<uint16_t>(bytes, ValidBits, static_cast<uint16_t>(8 * bytesPerSample));
        // Mask 4 for mono and 3 for stereo are the only masks ExpectedMatch accepts.
        Write<uint32_t>(bytes, ChannelMask, channels == 1 ? 4u : 3u);
        const GUID& sub = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
        std::memcpy(bytes.data() + SubFormat, &sub, sizeof(GUID));
    }
    return bytes;
}

void Damage(std::vector<uint8_t>& bytes, Random& random) {
    // Each of the eleven choices is equally likely and hits one field. Some damages leave the
    // offer valid, such as cbSize 23 on an extensible offer or mask 3 on a stereo one, so
    // ExpectedMatch, not the damage, decides acceptance.
    switch (random.Below(11)) {
        case 0:
            Write<uint16_t>(bytes, CbSize, random.Pick<uint16_t>({0, 21, 22, 23, 0xFFFF}));
            break;
        case 1:
            Write<uint16_t>(bytes, Channels, random.Pick<uint16_t>({0, 3, 8, 0xFFFF}));
            break;
        case 2:
            Write<uint32_t>(bytes, Rate, random.Pick<uint32_t>({0, 8000, 44100, 96000, 0xFFFFFFFF}));
            break;
        case 3:
            Write<uint16_t>(bytes, Bits, random.Pick<uint16_t>({0, 8, 20, 64}));
            break;
        case 4:
            // Off by one, so the block align no longer equals channels times sample bytes.
            Write<uint16_t>(bytes, BlockAlign, static_cast<uint16_t>(Read<uint16_t>(bytes, BlockAlign) + 1));
            break;
        case 5:
            Write<uint32_t>(bytes, AvgBytes,
                            Read<uint32_t>(bytes, AvgBytes) + random.Pick<uint32_t>({1, 0xFFFFFFFF}));
            break;
        case 6:
            Write<uint16_t>(bytes, ValidBits, random.Pick<uint16_t>({0, 20, 24}));
            break;
        case 7:
            Write<uint32_t>(bytes, ChannelMask, random.Pick<uint32_t>({0, 3, 4, 7}));
            break;
        case 8:
            if (bytes.size() >= ExtensibleBytes) {
                // XOR with a non-zero byte always changes one sub-format byte.
                bytes[SubFormat + random.Below(16)] ^= static_cast<uint8_t>(1 + random.Below(255));
            }
            break;
        case 9:
            Write<uint16_t>(bytes, Tag, random.Pick<uint16_t>({0, 2, 0xFFFE, 0xFFFF}));
            break;
        default:
            // Truncates to a strictly shorter length, possibly empty.
            bytes.resize(random.Below(static_cast<uint32_t>(bytes.size())));
            break;
    }
}

} // namespace

std::vector<uint8_t> CableFormatOffer(uint32_t index, bool extensible) {
    static const uint32_t rates[] = {48000, 24000, 16000};
    // The rate changes slowest (index/8 over 48, 24 and 16 kHz), then the channel count, then the
    // four sample codes. For example, index 13 gives 24000 Hz stereo with code 2, which is 24-bit
    // PCM.
    index %= 24;
    return WellFormed(rates[index / 8], static_cast<uint16_t>(1 + (index / 4) % 2), 1 + index % 4,
                      extensible);
}

std::vector<uint8_t> MakeWaveFormat(Random& random) {
    const uint32_t rate = random.Pick<uint32_t>({48000, 24000, 16000});
    const uint16_t channels = static_cast<uint16_t>(1 + random.Below(2));
    const uint32_t code = 1 + random.Below(4);
    // Undamaged offers always pass ExpectedMatch. 70% of offers are extensible, 30% get one damage
    // and 9% a second one.
    std::vector<uint8_t> bytes = WellFormed(rate, channels, code, random.Chance(70));
    if (random.Chance(30)) {
        Damage(bytes, random);
        if (random.Chance(30)) {
            Damage(bytes, random);
        }
    }
    return bytes;
}

std::optional<AcceptedFormat> ExpectedMatch(const std::vector<uint8_t>& bytes) {
    // Checks run from structure to values: length, tag and extension, sample width, rate and
    // channels, then the sizes derived from them.
    if (bytes.size() < PlainBytes) {
        return std::nullopt;
    }
    const uint16_t tag = Read<uint16_t>(bytes, Tag);
    const uint16_t channels = Read<uint16_t>(bytes, Channels);
    const uint16_t bits = Read<uint16_t>(bytes, Bits);
    bool isFloat = false;
    if (tag == TagExtensible) {
        // An offer tagged extensible but only 18 bytes long is refused here, as is one whose
        // cbSize is under 22.
        if (Read<uint16_t>(bytes, CbSize) < 22 || bytes.size() < ExtensibleBytes) {
            return std::nullopt;
        }
        if (Read<uint16_t>(bytes, ValidBits) != bits) {
            return std::nullopt;
        }
        if (Read<uint32_t>(bytes, ChannelMask) != (channels == 1 ? 4u : 3u)) {
            return std::nullopt;
        }
        if (SubFormatIs(bytes, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            isFloat = true;
        } else if (!SubFormatIs(bytes, KSDATAFORMAT_SUBTYPE_PCM)) {
            return std::nullopt;
        }
    } else if (tag == TagFloat) {
        isFloat = true;
    } else if (tag != TagPcm) {
        return std::nullopt;
    }
    AcceptedFormat format;
    // Float is accepted only in 32 bits; integer PCM in 16, 24 or 32 bits. A plain PCM tag with 32
    // bits counts as integer.
    if (isFloat ? bits != 32 : (bits != 16 && bits != 24 && bits != 32)) {
        return std::nullopt;
    }
    format.BytesPerSample = bits / 8u;
    format.SampleRate = Read<uint32_t>(bytes, Rate);
    format.Channels = channels;
    if ((format.SampleRate != 16000 && format.SampleRate != 24000 && format.SampleRate != 48000) ||
        (channels != 1 && channels != 2)) {
        return std::nullopt;
    }
    // For example, 16000 Hz mono 16-bit needs a block align of 2 and 32000 average bytes.
    if (Read<uint16_t>(bytes, BlockAlign) != format.BlockAlign() ||
        Read<uint32_t>(bytes, AvgBytes) != format.BlockAlign() * format.SampleRate) {
        return std::nullopt;
    }
    return format;
}

} // namespace cablesim
