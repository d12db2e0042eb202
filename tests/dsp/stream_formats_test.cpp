// The supported formats, their descriptors and the matcher. The matcher reads offered formats only
// through the two ACX wave-format views, so a small fake of those two calls lets every offer be
// described byte for byte, including views a real offer would rarely have.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "dsp/sample_codecs.h"
#include "dsp/stream_formats.h"
#include "dsp_test_support.h"

using dsptest::AllSupportedFormats;

namespace {

// Each SupportedFormat(i) must equal AllSupportedFormats[i] in rate, channels and sample type, in
// the same order. The messages count entries from 1.
TEST(StreamFormats, SupportedSetIsListedByRateThenChannelsThenType) {
    for (ULONG i = 0; i < SupportedFormatCount; ++i) {
        const StreamFormat format = SupportedFormat(i);
        EXPECT_EQ(format.SampleRate, AllSupportedFormats[i].SampleRate) << "entry " << i + 1;
        EXPECT_EQ(format.Channels, AllSupportedFormats[i].Channels) << "entry " << i + 1;
        EXPECT_EQ(format.SampleType, AllSupportedFormats[i].SampleType) << "entry " << i + 1;
    }
}

// Copies sizeof(T) bytes starting at the byte offset, so a field can be read at any offset
// whatever its alignment. T must be trivially copyable.
template <typename T> T ReadAt(const UCHAR* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

TEST(StreamFormats, DescriptorLaysOutKsDataFormatThenWaveFormatExtensible) {
    // Entry 14: 24000 Hz stereo 24-bit PCM, checked byte by byte at its offsets.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor;
    // The 0xCD fill means any byte FillFormatDescriptor leaves unwritten shows up as 0xCD, not as
    // a zero that passes by chance.
    std::memset(&descriptor, 0xCD, sizeof(descriptor));
    // Index 13 is the 14th entry that the comment above names.
    const StreamFormat format = SupportedFormat(13);
    FillFormatDescriptor(&format, &descriptor);
    const auto* bytes = reinterpret_cast<const UCHAR*>(&descriptor);

    // 104 bytes are a 64-byte KSDATAFORMAT (four ULONGs and three GUIDs) followed by a 40-byte
    // WAVEFORMATEXTENSIBLE (18 bytes of WAVEFORMATEX plus the 22 extension bytes). The offsets
    // below follow from this.
    ASSERT_EQ(sizeof(descriptor), 104u);
    // FormatSize covers the whole descriptor, not just its KSDATAFORMAT header.
    EXPECT_EQ(ReadAt<ULONG>(bytes, 0), 104u);
    EXPECT_EQ(ReadAt<ULONG>(bytes, 4), 0u);
    // SampleSize is the frame size: 2 channels × 3 bytes = 6.
    EXPECT_EQ(ReadAt<ULONG>(bytes, 8), 6u);
    EXPECT_EQ(ReadAt<ULONG>(bytes, 12), 0u);
    EXPECT_TRUE(IsEqualGUID(ReadAt<GUID>(bytes, 16), KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(ReadAt<GUID>(bytes, 32), KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(ReadAt<GUID>(bytes, 48), KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_EQ(ReadAt<USHORT>(bytes, 64), 0xFFFE);
    EXPECT_EQ(ReadAt<USHORT>(bytes, 66), 2);
    EXPECT_EQ(ReadAt<ULONG>(bytes, 68), 24000u);
    // Byte rate = 24000 frames/s × 6 bytes = 144000.
    EXPECT_EQ(ReadAt<ULONG>(bytes, 72), 144000u);
    EXPECT_EQ(ReadAt<USHORT>(bytes, 76), 6);
    EXPECT_EQ(ReadAt<USHORT>(bytes, 78), 24);
    // cbSize 22 counts the extension bytes that follow the WAVEFORMATEX part.
    EXPECT_EQ(ReadAt<USHORT>(bytes, 80), 22);
    EXPECT_EQ(ReadAt<USHORT>(bytes, 82), 24);
    // Mask 3 sets the front-left and front-right speaker bits for stereo.
    EXPECT_EQ(ReadAt<ULONG>(bytes, 84), 3u);
    EXPECT_TRUE(IsEqualGUID(ReadAt<GUID>(bytes, 88), KSDATAFORMAT_SUBTYPE_PCM));
    // GUIDs are stored little-endian field by field: the PCM sub-format starts 01 00 00 00.
    const UCHAR pcmStart[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00};
    // Comparing raw bytes, not just IsEqualGUID, pins the stored byte order of the sub-format at
    // offset 32.
    EXPECT_EQ(std::memcmp(bytes + 32, pcmStart, sizeof(pcmStart)), 0);
}

// Every entry's descriptor is checked against a row of expected sizes. The rows come in three rate
// groups (48000, 24000 and 16000 Hz). Each group lists mono (mask 4), then stereo (mask 3), and
// within each channel count four sample types. Example, row 6 (48000 Hz stereo 24-bit): SampleSize
// 2 × 3 = 6, byte rate 6 × 48000 = 288000.
TEST(StreamFormats, DescriptorsOfAllEntriesFollowTheTable) {
    struct Row {
        ULONG SampleSize;
        ULONG BytesPerSecond;
        USHORT Bits;
        ULONG ChannelMask;
    };
    // The 32-bit PCM and 32-bit float rows are identical; only the sub-format GUID, chosen from
    // SampleType, tells them apart.
    const Row rows[24] = {
        {2, 96000, 16, 4},  {3, 144000, 24, 4}, {4, 192000, 32, 4}, {4, 192000, 32, 4}, {4, 192000, 16, 3},
        {6, 288000, 24, 3}, {8, 384000, 32, 3}, {8, 384000, 32, 3}, {2, 48000, 16, 4},  {3, 72000, 24, 4},
        {4, 96000, 32, 4},  {4, 96000, 32, 4},  {4, 96000, 16, 3},  {6, 144000, 24, 3}, {8, 192000, 32, 3},
        {8, 192000, 32, 3}, {2, 32000, 16, 4},  {3, 48000, 24, 4},  {4, 64000, 32, 4},  {4, 64000, 32, 4},
        {4, 64000, 16, 3},  {6, 96000, 24, 3},  {8, 128000, 32, 3}, {8, 128000, 32, 3},
    };
    for (ULONG i = 0; i < SupportedFormatCount; ++i) {
        SCOPED_TRACE(::testing::Message() << "entry " << i + 1);
        const StreamFormat format = SupportedFormat(i);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE d;
        std::memset(&d, 0xCD, sizeof(d));
        FillFormatDescriptor(&format, &d);
        // Float32 entries must carry the IEEE float sub-format and all others PCM, both in the KS
        // header and in the wave record.
        const GUID& sub = format.SampleType == SampleTypeFloat32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                                 : KSDATAFORMAT_SUBTYPE_PCM;
        EXPECT_EQ(d.DataFormat.FormatSize, 104u);
        EXPECT_EQ(d.DataFormat.Flags, 0u);
        EXPECT_EQ(d.DataFormat.SampleSize, rows[i].SampleSize);
        EXPECT_EQ(d.DataFormat.Reserved, 0u);
        EXPECT_TRUE(IsEqualGUID(d.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUID(d.DataFormat.SubFormat, sub));
        EXPECT_TRUE(IsEqualGUID(d.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
        const WAVEFORMATEXTENSIBLE w = d.WaveFormatExt;
        EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.Format.nChannels, format.Channels);
        EXPECT_EQ(w.Format.nSamplesPerSec, format.SampleRate);
        EXPECT_EQ(w.Format.nAvgBytesPerSec, rows[i].BytesPerSecond);
        // The wave block align equals the KS SampleSize, since both are one frame's bytes.
        EXPECT_EQ(w.Format.nBlockAlign, rows[i].SampleSize);
        EXPECT_EQ(w.Format.wBitsPerSample, rows[i].Bits);
        EXPECT_EQ(w.Format.cbSize, 22);
        // Valid bits always equal the container width: no entry pads samples.
        EXPECT_EQ(w.Samples.wValidBitsPerSample, rows[i].Bits);
        EXPECT_EQ(w.dwChannelMask, rows[i].ChannelMask);
        const GUID waveSub = w.SubFormat;
        EXPECT_TRUE(IsEqualGUID(waveSub, sub));
    }
}

// ---- A fake of the two views the matcher reads ----

struct FakeDataFormat {
    // A full WAVEFORMATEXTENSIBLE is kept so that the WAVEFORMATEX view can carry extension bytes.
    // The getter returns the address of its Format member.
    std::optional<WAVEFORMATEXTENSIBLE> Wave;       // what the WAVEFORMATEX view shows
    // An empty optional makes the getter return nullptr, as for an offer with no extensible view.
    std::optional<WAVEFORMATEXTENSIBLE> Extensible; // the extensible view, when there is one
};

// The ACXDATAFORMAT handle passed here is really a pointer to a FakeDataFormat; Match casts it
// that way.
PVOID FakeGetWaveFormatEx(PCV_DRIVER_GLOBALS, ACXDATAFORMAT format) {
    auto* fake = reinterpret_cast<FakeDataFormat*>(format);
    return fake->Wave ? &fake->Wave->Format : nullptr;
}

PVOID FakeGetWaveFormatExtensible(PCV_DRIVER_GLOBALS, ACXDATAFORMAT format) {
    auto* fake = reinterpret_cast<FakeDataFormat*>(format);
    return fake->Extensible ? &*fake->Extensible : nullptr;
}

// For each test, the fixture points the global AcxFunctions at a table holding only the two fake
// getters. The matcher therefore reads the fake views, and TearDown restores the previous table.
class MatchStreamFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is zeroed so every entry other than the two getters is null.
        std::memset(&table_, 0, sizeof(table_));
        table_.Size = sizeof(table_);
        table_.AcxDataFormatGetWaveFormatEx = FakeGetWaveFormatEx;
        table_.AcxDataFormatGetWaveFormatExtensible = FakeGetWaveFormatExtensible;
        // The previous table is saved before it is replaced so TearDown can put it back.
        saved_ = AcxFunctions;
        AcxFunctions = &table_;
    }
    void TearDown() override { AcxFunctions = saved_; }

    // Matches Offer with the output pre-filled, so that "all zeros" is really written.
    NTSTATUS Match(FakeDataFormat offer, StreamFormat* format) {
        // The 0x5A fill makes the all-zeros check on refusals prove that the matcher wrote zeros,
        // rather than finding them left over.
        std::memset(format, 0x5A, sizeof(*format));
        // The handle points at the by-value parameter, so it stays valid only while
        // MatchStreamFormat runs.
        return MatchStreamFormat(reinterpret_cast<ACXDATAFORMAT>(&offer), format);
    }

private:
    CV_ACX_FUNCTIONS table_;
    const CV_ACX_FUNCTIONS* saved_ = nullptr;
};

// Builds a zeroed record with the basic fields set; cbSize, valid bits, mask and sub-format stay
// zero unless a caller sets them.
WAVEFORMATEXTENSIBLE Wave(WORD tag, ULONG rate, WORD channels, WORD bits, WORD blockAlign,
                          ULONG bytesPerSecond) {
    WAVEFORMATEXTENSIBLE w;
    std::memset(&w, 0, sizeof(w));
    w.Format.wFormatTag = tag;
    w.Format.nChannels = channels;
    w.Format.nSamplesPerSec = rate;
    w.Format.nAvgBytesPerSec = bytesPerSecond;
    w.Format.nBlockAlign = blockAlign;
    w.Format.wBitsPerSample = bits;
    return w;
}

// A plain offer with consistent sizes.
FakeDataFormat Plain(WORD tag, ULONG rate, WORD channels, WORD bits) {
    // Example: 2 channels × 16 bits / 8 = 4-byte frames, and 4 × 48000 = 192000 bytes/s. For
    // 20-bit mono the integer division gives 1 × 20 / 8 = 2.
    const WORD align = static_cast<WORD>(channels * bits / 8);
    return {Wave(tag, rate, channels, bits, align, align * rate), std::nullopt};
}

// An extensible offer; both views show the same record unless a case changes one of them.
FakeDataFormat Extensible(ULONG rate, WORD channels, WORD bits, WORD validBits, ULONG mask, const GUID& sub,
                          WORD cbSize = 22) {
    // Same derivation as Plain. Here `bits` is the container width and `validBits` is set
    // separately.
    const WORD align = static_cast<WORD>(channels * bits / 8);
    WAVEFORMATEXTENSIBLE w = Wave(WAVE_FORMAT_EXTENSIBLE, rate, channels, bits, align, align * rate);
    w.Format.cbSize = cbSize;
    w.Samples.wValidBitsPerSample = validBits;
    w.dwChannelMask = mask;
    w.SubFormat = sub;
    // Both views start as the same record; a case may then change one of them.
    return {w, w};
}

// Each supported descriptor, offered as both views, must match back to exactly its own
// StreamFormat, compared byte for byte.
TEST_F(MatchStreamFormatTest, EveryListedDescriptorMatchesItsOwnFormat) {
    for (ULONG i = 0; i < SupportedFormatCount; ++i) {
        const StreamFormat format = SupportedFormat(i);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE d;
        FillFormatDescriptor(&format, &d);
        StreamFormat matched;
        // ASSERT stops at the first entry that fails, so the memcmp never reads a refused output.
        ASSERT_EQ(Match({d.WaveFormatExt, d.WaveFormatExt}, &matched), STATUS_SUCCESS) << "entry " << i + 1;
        EXPECT_EQ(std::memcmp(&matched, &format, sizeof(format)), 0) << "entry " << i + 1;
    }
}

struct OfferCase {
    const char* Name;
    FakeDataFormat Offer;
    // A set Expected means the offer must succeed with that rate, channel count and sample type.
    std::optional<StreamFormat> Expected; // nullopt: STATUS_NO_MATCH
};

// In these cases, the expected sample types are written as numbers: 16-bit PCM gives 1, 24-bit
// gives 2, 32-bit gives 3 and 32-bit float gives 4.
TEST_F(MatchStreamFormatTest, OffersAreMatchedOrRefusedByEveryRule) {
    const GUID& pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID& ieee = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // These cases cover, in turn: plain PCM and float widths, unknown tags, unlisted rates and
    // channel counts, and the extensible rules (valid bits, channel mask, cbSize and sub-format).
    std::vector<OfferCase> cases = {
        {"PCM 48000 stereo 16", Plain(WAVE_FORMAT_PCM, 48000, 2, 16), StreamFormat{48000, 2, 1}},
        {"PCM 16000 mono 24", Plain(WAVE_FORMAT_PCM, 16000, 1, 24), StreamFormat{16000, 1, 2}},
        {"PCM 24000 stereo 32", Plain(WAVE_FORMAT_PCM, 24000, 2, 32), StreamFormat{24000, 2, 3}},
        {"PCM 8 bits", Plain(WAVE_FORMAT_PCM, 48000, 2, 8), std::nullopt},
        {"PCM 20 bits", Plain(WAVE_FORMAT_PCM, 48000, 1, 20), std::nullopt},
        {"float 32", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 1, 32), StreamFormat{48000, 1, 4}},
        {"float 64", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 1, 64), std::nullopt},
        {"float 16", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 1, 16), std::nullopt},
        {"float 24", Plain(WAVE_FORMAT_IEEE_FLOAT, 24000, 2, 24), std::nullopt},
        {"tag 2", Plain(2, 48000, 2, 16), std::nullopt},
        {"tag 0", Plain(0, 48000, 2, 16), std::nullopt},
        {"44100 Hz", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), std::nullopt},
        {"8000 Hz", Plain(WAVE_FORMAT_PCM, 8000, 1, 16), std::nullopt},
        {"96000 Hz", Plain(WAVE_FORMAT_PCM, 96000, 2, 32), std::nullopt},
        {"0 channels", Plain(WAVE_FORMAT_PCM, 48000, 0, 16), std::nullopt},
        {"3 channels", Plain(WAVE_FORMAT_PCM, 48000, 3, 16), std::nullopt},
        {"extensible 24 in 24", Extensible(48000, 2, 24, 24, 3, pcm), StreamFormat{48000, 2, 2}},
        {"extensible 24 in 32", Extensible(48000, 2, 32, 24, 3, pcm), std::nullopt},
        {"extensible float", Extensible(16000, 2, 32, 32, 3, ieee), StreamFormat{16000, 2, 4}},
        {"extensible float 16", Extensible(16000, 2, 16, 16, 3, ieee), std::nullopt},
        {"extensible mono mask 3", Extensible(48000, 1, 16, 16, 3, pcm), std::nullopt},
        {"extensible stereo mask 4", Extensible(48000, 2, 16, 16, 4, pcm), std::nullopt},
        {"extensible stereo mask 0", Extensible(48000, 2, 16, 16, 0, pcm), std::nullopt},
        {"extensible 3 channels mask 3", Extensible(48000, 3, 16, 16, 3, pcm), std::nullopt},
        {"extensible cbSize 21", Extensible(48000, 2, 16, 16, 3, pcm, 21), std::nullopt},
        {"extensible cbSize 0", Extensible(48000, 2, 16, 16, 3, pcm, 0), std::nullopt},
        {"extensible cbSize 30", Extensible(48000, 2, 16, 16, 3, pcm, 30), StreamFormat{48000, 2, 1}},
        {"extensible audio major type as sub-format",
         Extensible(48000, 2, 16, 16, 3, KSDATAFORMAT_TYPE_AUDIO), std::nullopt},
        {"extensible 44100 Hz", Extensible(44100, 2, 16, 16, 3, pcm), std::nullopt},
    };

    // Block align and byte rate must be exact.
    auto badRate = Plain(WAVE_FORMAT_PCM, 48000, 2, 16);
    // One byte above the exact 4 × 48000 = 192000, so an off-by-one byte rate is refused.
    badRate.Wave->Format.nAvgBytesPerSec = 192001;
    cases.push_back({"byte rate 192001", badRate, std::nullopt});
    auto badAlign = Plain(WAVE_FORMAT_PCM, 48000, 2, 16);
    // Align 8 and rate 8 × 48000 = 384000 agree with each other but not with the 4-byte frame that
    // 16-bit stereo needs.
    badAlign.Wave->Format.nBlockAlign = 8;
    badAlign.Wave->Format.nAvgBytesPerSec = 384000;
    cases.push_back({"block align 8 for 16-bit stereo", badAlign, std::nullopt});
    auto paddedMono = Plain(WAVE_FORMAT_PCM, 48000, 1, 24);
    // 4 × 48000 = 192000 is consistent with the padded block, yet a 24-bit mono frame must be
    // exactly 3 bytes.
    paddedMono.Wave->Format.nBlockAlign = 4;
    paddedMono.Wave->Format.nAvgBytesPerSec = 192000;
    cases.push_back({"24 bits in a 4-byte block", paddedMono, std::nullopt});

    // The plain tags look at neither cbSize nor a channel mask.
    auto plainWithNoise = Plain(WAVE_FORMAT_IEEE_FLOAT, 24000, 1, 32);
    // Extension fields that a plain float tag should not carry are still accepted, since a plain
    // tag ignores them.
    plainWithNoise.Wave->Format.cbSize = 5;
    plainWithNoise.Wave->dwChannelMask = 0x3F;
    cases.push_back({"float with odd cbSize and mask", plainWithNoise, StreamFormat{24000, 1, 4}});

    // Views that are missing.
    cases.push_back({"no wave format view", FakeDataFormat{std::nullopt, std::nullopt}, std::nullopt});
    auto noExtensibleView = Extensible(48000, 2, 16, 16, 3, pcm);
    // The tag says extensible, but the extensible getter returns nullptr.
    noExtensibleView.Extensible.reset();
    cases.push_back({"extensible tag without an extensible view", noExtensibleView, std::nullopt});

    // Sizes and rates come from the WAVEFORMATEX view even when the extensible view disagrees.
    auto disagreeing = Extensible(24000, 2, 16, 16, 3, pcm);
    // Only the extensible view disagrees; the expected result follows the WAVEFORMATEX view's
    // 24000 Hz, 2 channels and 4-byte frames.
    disagreeing.Extensible->Format.nSamplesPerSec = 44100;
    disagreeing.Extensible->Format.nChannels = 1;
    disagreeing.Extensible->Format.nBlockAlign = 3;
    cases.push_back({"extensible view with other sizes", disagreeing, StreamFormat{24000, 2, 1}});
    auto disagreeingBits = Extensible(24000, 2, 16, 16, 3, pcm);
    // Valid bits 16 are compared with the WAVEFORMATEX width of 16, not with this view's 24, so
    // the offer still matches as 16-bit.
    disagreeingBits.Extensible->Format.wBitsPerSample = 24;
    cases.push_back(
        {"valid bits compared with the WAVEFORMATEX width", disagreeingBits, StreamFormat{24000, 2, 1}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        StreamFormat matched;
        const NTSTATUS status = Match(c.Offer, &matched);
        // Each field is compared on its own, so any padding inside StreamFormat is not part of a
        // success check.
        if (c.Expected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(matched.SampleRate, c.Expected->SampleRate);
            EXPECT_EQ(matched.Channels, c.Expected->Channels);
            EXPECT_EQ(matched.SampleType, c.Expected->SampleType);
        } else {
            // Match pre-filled the output with 0x5A, so this all-zeros check shows that a refusal
            // writes zeros.
            EXPECT_EQ(status, STATUS_NO_MATCH);
            const StreamFormat zero{};
            EXPECT_EQ(std::memcmp(&matched, &zero, sizeof(zero)), 0)
                << "a refusal leaves the output all zeros";
        }
    }
}

} // namespace
