// Stored samples to and from the internal signed 32-bit value. The float paths take the IEEE 754
// bit pattern apart with integer operations only: this code runs in the engine timer callback at
// DISPATCH_LEVEL, where no floating-point state is saved.
#include "sample_codecs.h"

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
// A magnitude aligned to bit 62 keeps its 24 significand bits above bit 39, and bit 63 free for a
// rounding that carries out of them.
constexpr ULONG DroppedBits = 39;
constexpr ULONG64 DroppedBitsMask = (ULONG64{1} << DroppedBits) - 1;
constexpr ULONG64 DroppedHalf = ULONG64{1} << (DroppedBits - 1);

// Stored samples are little-endian, as are the processors the driver runs on (x64 and ARM64), so a
// sample is its bytes copied into or out of the low end of a word: one load or store for 2 and 4
// bytes, where byte by byte the compiler keeps the stores apart.
FORCEINLINE ULONG AssembleLittleEndian(const UCHAR* Sample, ULONG Bytes) {
    ULONG word = 0;
    RtlCopyMemory(&word, Sample, Bytes);
    return word;
}

FORCEINLINE VOID StoreLittleEndian(ULONG Word, ULONG Bytes, UCHAR* Output) {
    RtlCopyMemory(Output, &Word, Bytes);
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

FORCEINLINE LONG DecodeFloat(ULONG Bits, ConversionCounters* Counters) {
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

FORCEINLINE ULONG FloatBitsOf(LONG Value, ConversionCounters* Counters) {
    if (Value == 0) {
        return 0;
    }
    const ULONG sign = Value < 0 ? 0x80000000u : 0u;
    const ULONG magnitude = Value < 0 ? 0u - static_cast<ULONG>(Value) : static_cast<ULONG>(Value);
    ULONG highest = 0;
    _BitScanReverse(&highest, magnitude); // magnitude is non-zero: Value == 0 returned above
    // The magnitude with its highest set bit at bit 62: the 24 bits above bit 39 are the
    // significand (hidden bit included), the low 39 the dropped part, exactly zero when the
    // magnitude fits 24 bits.
    const ULONG64 aligned = static_cast<ULONG64>(magnitude) << (62u - highest);
    Counters->EncodeInexactSamples += (aligned & DroppedBitsMask) != 0 ? 1u : 0u;
    // Round to nearest, ties to even, in one addition rather than a branch (for audio the dropped
    // bits are noise, and a branch on them would be mispredicted half the time): half - 1 plus the
    // kept part's lowest bit carries into the kept part exactly when the dropped part is over half,
    // or is half and the kept part odd.
    const ULONG significand =
        static_cast<ULONG>((aligned + (DroppedHalf - 1) + ((aligned >> DroppedBits) & 1)) >> DroppedBits);
    // The hidden bit adds one to the exponent field, so the field is written one lower; a rounding
    // that carries out of the significand moves on into the exponent, as it must.
    return sign | (((highest + FixedToFloatExponentBias - 1u) << 23) + significand);
}

// One sample of a given stored type, the case of DecodeSample for that type.
template <ULONG SampleType> FORCEINLINE LONG DecodeOne(const UCHAR* Sample, ConversionCounters* Counters) {
    if constexpr (SampleType == SampleTypePcm16) {
        return static_cast<LONG>(AssembleLittleEndian(Sample, 2) << 16);
    } else if constexpr (SampleType == SampleTypePcm24) {
        return static_cast<LONG>(AssembleLittleEndian(Sample, 3) << 8);
    } else if constexpr (SampleType == SampleTypeFloat32) {
        return DecodeFloat(AssembleLittleEndian(Sample, 4), Counters);
    } else {
        return static_cast<LONG>(AssembleLittleEndian(Sample, 4));
    }
}

// One sample of a given stored type, the case of EncodeSample for that type.
template <ULONG SampleType>
FORCEINLINE VOID EncodeOne(LONG Value, UCHAR* Output, ConversionCounters* Counters) {
    if constexpr (SampleType == SampleTypePcm16) {
        StoreLittleEndian(static_cast<ULONG>(NarrowPcm(Value, 16, Counters)), 2, Output);
    } else if constexpr (SampleType == SampleTypePcm24) {
        StoreLittleEndian(static_cast<ULONG>(NarrowPcm(Value, 8, Counters)), 3, Output);
    } else if constexpr (SampleType == SampleTypeFloat32) {
        StoreLittleEndian(FloatBitsOf(Value, Counters), 4, Output);
    } else {
        // 32-bit PCM keeps every bit: nothing to round, nothing to limit.
        StoreLittleEndian(static_cast<ULONG>(Value), 4, Output);
    }
}

constexpr ULONG BytesOf(ULONG SampleType) {
    return SampleType == SampleTypePcm16 ? 2 : SampleType == SampleTypePcm24 ? 3 : 4;
}

// The mean of a frame's two channels, rounded half away from zero (as in NarrowPcm, sum >> 63 turns
// the negative side's -((1 - sum) >> 1) into a plain shift); the sum of two 32-bit values needs 33
// bits.
FORCEINLINE LONG MonoOf(CableFrame Frame) {
    const LONG64 sum = static_cast<LONG64>(Frame.Left) + Frame.Right;
    return static_cast<LONG>((sum + 1 + (sum >> 63)) >> 1);
}

// The counters live in a local copy for the length of a run: stores through the UCHAR output may
// alias anything, so counters behind a pointer would be reloaded after every byte written.
template <ULONG SampleType>
VOID DecodeRun(const UCHAR* Input, ULONG Frames, ULONG Channels, CableFrame* Output,
               ConversionCounters* Counters) {
    constexpr ULONG bytes = BytesOf(SampleType);
    ConversionCounters counters = *Counters;
    if (Channels == 2) {
        for (ULONG frame = 0; frame < Frames; ++frame, Input += 2 * bytes) {
            Output[frame].Left = DecodeOne<SampleType>(Input, &counters);
            Output[frame].Right = DecodeOne<SampleType>(Input + bytes, &counters);
        }
    } else {
        for (ULONG frame = 0; frame < Frames; ++frame, Input += bytes) {
            const LONG value = DecodeOne<SampleType>(Input, &counters);
            Output[frame].Left = value;
            Output[frame].Right = value;
        }
    }
    *Counters = counters;
}

template <ULONG SampleType>
VOID EncodeRun(const CableFrame* Frames, ULONG Count, ULONG Channels, UCHAR* Output,
               ConversionCounters* Counters) {
    constexpr ULONG bytes = BytesOf(SampleType);
    ConversionCounters counters = *Counters;
    if (Channels == 2) {
        for (ULONG frame = 0; frame < Count; ++frame, Output += 2 * bytes) {
            EncodeOne<SampleType>(Frames[frame].Left, Output, &counters);
            EncodeOne<SampleType>(Frames[frame].Right, Output + bytes, &counters);
        }
    } else {
        for (ULONG frame = 0; frame < Count; ++frame, Output += bytes) {
            EncodeOne<SampleType>(MonoOf(Frames[frame]), Output, &counters);
        }
    }
    *Counters = counters;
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
            return DecodeOne<SampleTypePcm16>(Sample, Counters);
        case SampleTypePcm24:
            return DecodeOne<SampleTypePcm24>(Sample, Counters);
        case SampleTypeFloat32:
            return DecodeOne<SampleTypeFloat32>(Sample, Counters);
        default:
            return DecodeOne<SampleTypePcm32>(Sample, Counters);
    }
}

// Any IRQL; touches only the caller's counters.
ULONG FloatBitsFromFixed(LONG Value, ConversionCounters* Counters) {
    return FloatBitsOf(Value, Counters);
}

// Any IRQL; touches only the caller's counters and BytesPerSample(SampleType) bytes at Output.
VOID EncodeSample(LONG Value, ULONG SampleType, UCHAR* Output, ConversionCounters* Counters) {
    switch (SampleType) {
        case SampleTypePcm16:
            return EncodeOne<SampleTypePcm16>(Value, Output, Counters);
        case SampleTypePcm24:
            return EncodeOne<SampleTypePcm24>(Value, Output, Counters);
        case SampleTypeFloat32:
            return EncodeOne<SampleTypeFloat32>(Value, Output, Counters);
        default:
            return EncodeOne<SampleTypePcm32>(Value, Output, Counters);
    }
}

// Any IRQL; writes Channels x BytesPerSample(SampleType) bytes at Output.
VOID EncodeFrame(CableFrame Frame, ULONG Channels, ULONG SampleType, UCHAR* Output,
                 ConversionCounters* Counters) {
    if (Channels == 1) {
        EncodeSample(MonoOf(Frame), SampleType, Output, Counters);
        return;
    }
    EncodeSample(Frame.Left, SampleType, Output, Counters);
    EncodeSample(Frame.Right, SampleType, Output + BytesPerSample(SampleType), Counters);
}

// Any IRQL; touches only the caller's counters. The same as DecodeSample for each sample of Frames
// frames packed at Input, a mono sample standing for both channels.
VOID DecodeFrames(const UCHAR* Input, ULONG Frames, ULONG Channels, ULONG SampleType, CableFrame* Output,
                  ConversionCounters* Counters) {
    switch (SampleType) {
        case SampleTypePcm16:
            return DecodeRun<SampleTypePcm16>(Input, Frames, Channels, Output, Counters);
        case SampleTypePcm24:
            return DecodeRun<SampleTypePcm24>(Input, Frames, Channels, Output, Counters);
        case SampleTypeFloat32:
            return DecodeRun<SampleTypeFloat32>(Input, Frames, Channels, Output, Counters);
        default:
            return DecodeRun<SampleTypePcm32>(Input, Frames, Channels, Output, Counters);
    }
}

// Any IRQL; touches only the caller's counters. The same as EncodeFrame for each of Count frames,
// packed at Output.
VOID EncodeFrames(const CableFrame* Frames, ULONG Count, ULONG Channels, ULONG SampleType, UCHAR* Output,
                  ConversionCounters* Counters) {
    switch (SampleType) {
        case SampleTypePcm16:
            return EncodeRun<SampleTypePcm16>(Frames, Count, Channels, Output, Counters);
        case SampleTypePcm24:
            return EncodeRun<SampleTypePcm24>(Frames, Count, Channels, Output, Counters);
        case SampleTypeFloat32:
            return EncodeRun<SampleTypeFloat32>(Frames, Count, Channels, Output, Counters);
        default:
            return EncodeRun<SampleTypePcm32>(Frames, Count, Channels, Output, Counters);
    }
}
