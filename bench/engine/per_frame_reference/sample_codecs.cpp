// Kept as the engine benchmark's yardstick: the driver's sample codecs as they were when the engine still
// worked frame by frame, which the per-frame engine of this folder calls one frame at a time. Not
// part of the driver; per_frame_engine.h builds it under renamed symbols.
//
// Stored samples to and from the internal signed 32-bit value. The float paths take the IEEE 754
// bit pattern apart with integer operations only: this code runs in the engine timer callback at
// DISPATCH_LEVEL, where no floating-point state is saved.
#include "dsp/sample_codecs.h"

namespace {

constexpr ULONG FloatExponentMask = 0xFFu;
constexpr ULONG FloatFractionMask = 0x7FFFFFu;
constexpr ULONG FloatHiddenBit = 0x800000u;
constexpr ULONG FloatMinusOne = 0xBF800000u;
// Biased exponent 127 is 1.0; a fixed-point value carries 31 fraction bits, so a normal float's
// 24-bit significand lands at bit (exponent - 127) + 31 - 23 = exponent - 119.
constexpr LONG FloatToFixedShiftBias = 119;
// The inverse: a magnitude whose highest set bit is p stands for 2^(p - 31), biased exponent p + 96.
constexpr ULONG FixedToFloatExponentBias = 96;

FORCEINLINE ULONG AssembleLittleEndian(const UCHAR* Sample, ULONG Bytes) {
    ULONG word = 0;
    for (ULONG i = 0; i < Bytes; ++i) {
        word |= static_cast<ULONG>(Sample[i]) << (8u * i);
    }
    return word;
}

FORCEINLINE VOID StoreLittleEndian(ULONG Word, ULONG Bytes, UCHAR* Output) {
    for (ULONG i = 0; i < Bytes; ++i) {
        Output[i] = static_cast<UCHAR>(Word >> (8u * i));
    }
}

LONG SignedMagnitude(ULONG Magnitude, BOOLEAN Negative) {
    // Magnitude never exceeds 2^31 - 128 here, so both signs fit.
    const LONG value = static_cast<LONG>(Magnitude);
    return Negative ? -value : value;
}

// The top 32 - Drop bits of Value as a signed PCM sample, rounded half away from zero and limited
// to the stored width. For a negative value -((half - v) >> Drop) equals (v + half - 1) >> Drop,
// and v >> 63 is -1 exactly then, so no branch on the sign is needed.
FORCEINLINE LONG NarrowPcm(LONG Value, ULONG Drop, ConversionCounters* Counters) {
    const LONG64 half = LONG64{1} << (Drop - 1u);
    const LONG64 wide = Value;
    LONG64 kept = (wide + half + (wide >> 63)) >> Drop;
    if ((static_cast<ULONG>(Value) & ((1u << Drop) - 1u)) != 0) {
        Counters->EncodeInexactSamples += 1;
    }
    const LONG64 limit = LONG64{1} << (31u - Drop);
    if (kept >= limit) {
        kept = limit - 1;
        Counters->ClippedSamples += 1;
    } else if (kept < -limit) {
        kept = -limit;
        Counters->ClippedSamples += 1;
    }
    return static_cast<LONG>(kept);
}

LONG DecodeFloat(ULONG Bits, ConversionCounters* Counters) {
    const ULONG exponent = (Bits >> 23) & FloatExponentMask;
    const ULONG fraction = Bits & FloatFractionMask;
    const BOOLEAN negative = (Bits >> 31) != 0;

    if (exponent == FloatExponentMask) {
        if (fraction != 0) {
            Counters->NanSamples += 1;
            return 0;
        }
        Counters->ClippedSamples += 1;
        return negative ? Int32Min : Int32Max;
    }
    if (exponent >= 127) {
        // -1.0 is the one value of magnitude 1.0 or more that the fixed-point range holds.
        if (Bits == FloatMinusOne) {
            return Int32Min;
        }
        Counters->ClippedSamples += 1;
        return negative ? Int32Min : Int32Max;
    }
    if (exponent == 0) {
        if (fraction != 0) {
            Counters->DecodeInexactSamples += 1;
        }
        return 0;
    }

    const ULONG significand = fraction | FloatHiddenBit;
    const LONG shift = static_cast<LONG>(exponent) - FloatToFixedShiftBias;
    ULONG magnitude;
    if (shift >= 0) {
        magnitude = significand << shift;
    } else if (shift <= -25) {
        Counters->DecodeInexactSamples += 1;
        magnitude = 0;
    } else {
        const ULONG drop = static_cast<ULONG>(-shift);
        if ((significand & ((1u << drop) - 1u)) != 0) {
            Counters->DecodeInexactSamples += 1;
        }
        magnitude = (significand + (1u << (drop - 1u))) >> drop;
    }
    return SignedMagnitude(magnitude, negative);
}

} // namespace

// Any IRQL; pure.
ULONG BytesPerSample(ULONG SampleType) {
    if (SampleType == SampleTypePcm16) {
        return 2;
    }
    if (SampleType == SampleTypePcm24) {
        return 3;
    }
    return 4;
}

// Any IRQL; touches only the caller's counters. Each case assembles its own constant number of
// bytes, so no byte loop runs per sample.
LONG DecodeSample(const UCHAR* Sample, ULONG SampleType, ConversionCounters* Counters) {
    switch (SampleType) {
        case SampleTypePcm16:
            return static_cast<LONG>(AssembleLittleEndian(Sample, 2) << 16);
        case SampleTypePcm24:
            return static_cast<LONG>(AssembleLittleEndian(Sample, 3) << 8);
        case SampleTypeFloat32:
            return DecodeFloat(AssembleLittleEndian(Sample, 4), Counters);
        default:
            return static_cast<LONG>(AssembleLittleEndian(Sample, 4));
    }
}

// Any IRQL; touches only the caller's counters.
ULONG FloatBitsFromFixed(LONG Value, ConversionCounters* Counters) {
    if (Value == 0) {
        return 0;
    }
    const ULONG sign = Value < 0 ? 0x80000000u : 0u;
    const ULONG magnitude = Value < 0 ? 0u - static_cast<ULONG>(Value) : static_cast<ULONG>(Value);
    ULONG highest = 0;
    _BitScanReverse(&highest, magnitude); // magnitude is non-zero: Value == 0 returned above
    ULONG significand;
    if (highest <= 23) {
        significand = magnitude << (23u - highest);
    } else {
        const ULONG drop = highest - 23u;
        const ULONG dropped = magnitude & ((1u << drop) - 1u);
        const ULONG half = 1u << (drop - 1u);
        significand = magnitude >> drop;
        if (dropped != 0) {
            Counters->EncodeInexactSamples += 1;
        }
        // Round to nearest, ties to even, as arithmetic rather than a branch: for audio the
        // dropped bits are noise and a branch on them would be mispredicted half the time.
        significand +=
            static_cast<ULONG>(dropped > half) | (static_cast<ULONG>(dropped == half) & significand);
        if (significand == (FloatHiddenBit << 1)) {
            significand = FloatHiddenBit;
            highest += 1;
        }
    }
    return sign | ((highest + FixedToFloatExponentBias) << 23) | (significand & FloatFractionMask);
}

// Any IRQL; touches only the caller's counters and BytesPerSample(SampleType) bytes at Output.
VOID EncodeSample(LONG Value, ULONG SampleType, UCHAR* Output, ConversionCounters* Counters) {
    switch (SampleType) {
        case SampleTypePcm16:
            StoreLittleEndian(static_cast<ULONG>(NarrowPcm(Value, 16, Counters)), 2, Output);
            return;
        case SampleTypePcm24:
            StoreLittleEndian(static_cast<ULONG>(NarrowPcm(Value, 8, Counters)), 3, Output);
            return;
        case SampleTypeFloat32:
            StoreLittleEndian(FloatBitsFromFixed(Value, Counters), 4, Output);
            return;
        default:
            // 32-bit PCM keeps every bit: nothing to round, nothing to limit.
            StoreLittleEndian(static_cast<ULONG>(Value), 4, Output);
            return;
    }
}

// Any IRQL; writes Channels x BytesPerSample(SampleType) bytes at Output.
VOID EncodeFrame(CableFrame Frame, ULONG Channels, ULONG SampleType, UCHAR* Output,
                 ConversionCounters* Counters) {
    if (Channels == 1) {
        // Average rounded half away from zero (as in EncodeSample, sum >> 63 turns the negative
        // side's -((1 - sum) >> 1) into a plain shift); the sum of two 32-bit values needs 33 bits.
        const LONG64 sum = static_cast<LONG64>(Frame.Left) + Frame.Right;
        const LONG64 mono = (sum + 1 + (sum >> 63)) >> 1;
        EncodeSample(static_cast<LONG>(mono), SampleType, Output, Counters);
        return;
    }
    EncodeSample(Frame.Left, SampleType, Output, Counters);
    EncodeSample(Frame.Right, SampleType, Output + BytesPerSample(SampleType), Counters);
}
