// The 24 stream formats of the cable, their KSDATAFORMAT + WAVEFORMATEXTENSIBLE descriptors, the
// format-list builder and the matcher for formats offered at stream creation.
#include "stream_formats.h"
#include "sample_codecs.h"

namespace {

// The order of this array sets the list order: indices 0 to 7 are 48000 Hz, 8 to 15 are 24000 Hz
// and 16 to 23 are 16000 Hz, which SupportedFormat reads back as Index / FormatsPerRate.
constexpr ULONG SupportedRates[] = {48000, 24000, 16000};
constexpr ULONG FormatsPerRate = 8; // mono then stereo, sample types 1 to 4 each
// The cbSize that an extensible descriptor must carry: the bytes that WAVEFORMATEXTENSIBLE adds
// after the WAVEFORMATEX header (40 minus 18, so 22).
constexpr USHORT ExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
constexpr ULONG MonoChannelMask = SPEAKER_FRONT_CENTER;
constexpr ULONG StereoChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;

// Must name the same rates as SupportedRates; a rate added to one and not the other would be
// listed but never matched, or matched but never listed.
BOOLEAN IsSupportedRate(ULONG Rate) {
    return Rate == 48000 || Rate == 24000 || Rate == 16000;
}

// Only the 32-bit float type gets the IEEE float subtype; the 16, 24 and 32-bit PCM types all
// share the PCM subtype.
const GUID& SubFormatOf(ULONG SampleType) {
    return SampleType == SampleTypeFloat32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
}

// The extensible-only checks; the sizes and rates are checked from the WAVEFORMATEX view.
BOOLEAN ExtensibleIsFloat(ACXDATAFORMAT DataFormat, const WAVEFORMATEX* Wave, BOOLEAN* IsFloat) {
    // A smaller cbSize means the Samples, mask and SubFormat fields are not present, so the offer
    // is rejected before any of them is read.
    if (Wave->cbSize < ExtensibleExtraBytes) {
        return FALSE;
    }
    // The class extension hands out the wave format untyped.
    const auto* extensible =
        static_cast<const WAVEFORMATEXTENSIBLE*>(AcxDataFormatGetWaveFormatExtensible(DataFormat));
    if (extensible == nullptr) {
        return FALSE;
    }
    // Valid bits must equal container bits: for example, 24 valid bits in a 32-bit container is
    // rejected, because no sample type describes a padded sample.
    if (extensible->Samples.wValidBitsPerSample != Wave->wBitsPerSample) {
        return FALSE;
    }
    // Any channel count other than 1 expects the stereo mask here; MatchWaveFormat rejects counts
    // other than 1 or 2 afterwards, so a 6-channel offer fails in one place or the other.
    const ULONG expectedMask = Wave->nChannels == 1 ? MonoChannelMask : StereoChannelMask;
    if (extensible->dwChannelMask != expectedMask) {
        return FALSE;
    }
    // A subformat that is neither float nor PCM returns FALSE and leaves *IsFloat as the caller
    // set it.
    const GUID subFormat = extensible->SubFormat;
    if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        *IsFloat = TRUE;
        return TRUE;
    }
    if (IsEqualGUID(subFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        *IsFloat = FALSE;
        return TRUE;
    }
    return FALSE;
}

// Returns 0 for any combination outside the supported set, and callers treat 0 as no match. For
// example, 24 bits float gives 0, and 24 bits PCM gives SampleTypePcm24.
ULONG SampleTypeFromBits(USHORT Bits, BOOLEAN IsFloat) {
    if (IsFloat) {
        return Bits == 32 ? ULONG{SampleTypeFloat32} : 0u;
    }
    switch (Bits) {
        case 16:
            return SampleTypePcm16;
        case 24:
            return SampleTypePcm24;
        case 32:
            return SampleTypePcm32;
        default:
            return 0;
    }
}

// Whole-format checks of MatchStreamFormat; FALSE for anything outside the supported set.
BOOLEAN MatchWaveFormat(ACXDATAFORMAT DataFormat, StreamFormat* Matched) {
    const auto* wave = static_cast<const WAVEFORMATEX*>(AcxDataFormatGetWaveFormatEx(DataFormat));
    if (wave == nullptr) {
        return FALSE;
    }
    BOOLEAN isFloat = FALSE;
    // Plain PCM and IEEE float tags carry no subformat or channel mask, so the tag alone decides
    // float or integer; an extensible descriptor decides by its SubFormat.
    switch (wave->wFormatTag) {
        case WAVE_FORMAT_EXTENSIBLE:
            if (!ExtensibleIsFloat(DataFormat, wave, &isFloat)) {
                return FALSE;
            }
            break;
        case WAVE_FORMAT_PCM:
            isFloat = FALSE;
            break;
        case WAVE_FORMAT_IEEE_FLOAT:
            isFloat = TRUE;
            break;
        default:
            return FALSE;
    }
    const ULONG sampleType = SampleTypeFromBits(wave->wBitsPerSample, isFloat);
    if (sampleType == 0) {
        return FALSE;
    }
    const ULONG rate = wave->nSamplesPerSec;
    const ULONG channels = wave->nChannels;
    if (!IsSupportedRate(rate) || (channels != 1 && channels != 2)) {
        return FALSE;
    }
    // Both derived fields must match exactly: for a stereo 48000 Hz offer, nBlockAlign must be 2 ×
    // BytesPerSample and nAvgBytesPerSec must be 48000 × that block.
    const ULONG blockAlign = channels * BytesPerSample(sampleType);
    if (wave->nBlockAlign != blockAlign || wave->nAvgBytesPerSec != blockAlign * rate) {
        return FALSE;
    }
    Matched->SampleRate = rate;
    Matched->Channels = channels;
    Matched->SampleType = sampleType;
    return TRUE;
}

} // namespace

// Any IRQL; pure. Index 0 to 23 in list order.
StreamFormat SupportedFormat(ULONG Index) {
    NT_ASSERT(Index < SupportedFormatCount);
    // Worked example for Index 13: within is 5, the rate is SupportedRates[1] = 24000, the channel
    // count is 5 / 4 + 1 = 2, and the type is 5 % 4 + SampleTypePcm16, one past Pcm16. This relies
    // on the four sample types being consecutive from SampleTypePcm16.
    const ULONG within = Index % FormatsPerRate;
    StreamFormat format;
    // The % 3 keeps the array read in range even when NT_ASSERT is compiled out: Index 24 wraps to
    // 48000.
    format.SampleRate = SupportedRates[(Index / FormatsPerRate) % 3];
    format.Channels = within / 4 + 1;
    format.SampleType = within % 4 + SampleTypePcm16;
    return format;
}

// Any IRQL; fills all 104 bytes.
VOID FillFormatDescriptor(const StreamFormat* Format, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Descriptor) {
    // Zeroing first leaves Flags, Reserved and any padding at 0 before the fields are set one by
    // one.
    RtlZeroMemory(Descriptor, sizeof(*Descriptor));
    const ULONG bytesPerSample = BytesPerSample(Format->SampleType);
    const ULONG blockAlign = Format->Channels * bytesPerSample;
    const GUID& subFormat = SubFormatOf(Format->SampleType);

    KSDATAFORMAT* data = &Descriptor->DataFormat;
    data->FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    data->Flags = 0;
    // SampleSize is one frame, every channel included, the same value as nBlockAlign.
    data->SampleSize = blockAlign;
    data->Reserved = 0;
    data->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    data->SubFormat = subFormat;
    data->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;

    WAVEFORMATEXTENSIBLE* wave = &Descriptor->WaveFormatExt;
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nChannels = static_cast<WORD>(Format->Channels);
    wave->Format.nSamplesPerSec = Format->SampleRate;
    wave->Format.nAvgBytesPerSec = blockAlign * Format->SampleRate;
    wave->Format.nBlockAlign = static_cast<WORD>(blockAlign);
    wave->Format.wBitsPerSample = static_cast<WORD>(8 * bytesPerSample);
    wave->Format.cbSize = ExtensibleExtraBytes;
    // Valid bits equal to container bits is what ExtensibleIsFloat demands, so every descriptor
    // built here matches back to its own format.
    wave->Samples.wValidBitsPerSample = static_cast<WORD>(8 * bytesPerSample);
    wave->dwChannelMask = Format->Channels == 1 ? MonoChannelMask : StereoChannelMask;
    wave->SubFormat = subFormat;
}

// PASSIVE_LEVEL. The descriptor buffer is reused for every entry: the data-format object keeps
// its own copy.
NTSTATUS BuildFormatList(WDFDEVICE Device, WDFOBJECT ParentObject, ACXDATAFORMATLIST FormatList) {
    // One buffer serves every pass because FillFormatDescriptor rewrites all of it each time.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor;
    for (ULONG index = 0; index < SupportedFormatCount; ++index) {
        const StreamFormat format = SupportedFormat(index);
        FillFormatDescriptor(&format, &descriptor);

        ACX_DATAFORMAT_CONFIG config;
        ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &descriptor);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The created objects are parented to ParentObject, so the framework deletes them together
        // with that object.
        attributes.ParentObject = ParentObject;

        ACXDATAFORMAT dataFormat = nullptr;
        NTSTATUS status = AcxDataFormatCreate(Device, &attributes, &config, &dataFormat);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = AcxDataFormatListAddDataFormat(FormatList, dataFormat);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Index 0 is 48000 Hz mono of SampleTypePcm16, so that format becomes the default.
        if (index == 0) {
            status = AcxDataFormatListAssignDefaultDataFormat(FormatList, dataFormat);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

// Any IRQL (the data-format views are plain reads). On any failure Format is left all zeros.
NTSTATUS MatchStreamFormat(ACXDATAFORMAT DataFormat, StreamFormat* Format) {
    // Zeroed before matching so that every failure path returns with Format all zeros.
    RtlZeroMemory(Format, sizeof(*Format));
    // The match goes into a local first, so Format is written as a whole only on success.
    StreamFormat matched;
    if (!MatchWaveFormat(DataFormat, &matched)) {
        return STATUS_NO_MATCH;
    }
    *Format = matched;
    return STATUS_SUCCESS;
}
