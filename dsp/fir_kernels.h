// Inner loops of the FIR filters. The literal filter walks the circular history one tap at a time
// with a wrap test per tap; these loops split the walk into contiguous runs instead, and for
// symmetric coefficient sets add the two history frames that share a coefficient before the one
// multiply. All sums are exact 64-bit integer sums (the tables leave headroom, which the dsp tests
// check), so the results are bit for bit those of the literal form, counters included.
#pragma once

#include "dsp_types.h"

typedef struct _FirAccumulator {
    LONG64 Left;
    LONG64 Right;
} FirAccumulator;

// Slot of the frame Steps older than Newest in a circular history of Length frames (Steps <= Length).
FORCEINLINE ULONG HistorySlotBack(ULONG Newest, ULONG Steps, ULONG Length) {
    return Newest >= Steps ? Newest - Steps : Newest + Length - Steps;
}

// Body(0), Body(1), ..., Body(Count - 1), written out at compile time: per-phase sums and
// per-round frames indexed by a constant stay in registers, where a loop would keep them in memory.
template <ULONG Count, typename IndexBody> FORCEINLINE VOID Unrolled(IndexBody&& Body) {
    if constexpr (Count > 0) {
        Unrolled<Count - 1>(Body);
        Body(Count - 1);
    }
}

FORCEINLINE ULONG MinUlong(ULONG A, ULONG B) {
    return A < B ? A : B;
}

FORCEINLINE VOID AddProduct(FirAccumulator* Sum, const CableFrame& Frame, LONG64 Tap) {
    Sum->Left += Frame.Left * Tap;
    Sum->Right += Frame.Right * Tap;
}

// Taps[k] times the frame k steps before Newest, for Count frames that do not wrap.
FORCEINLINE VOID AccumulateDescendingRun(const CableFrame* Newest, const LONG* Taps, ULONG Count,
                                         FirAccumulator* Sum) {
    LONG64 left = Sum->Left;
    LONG64 right = Sum->Right;
    for (ULONG k = 0; k < Count; ++k) {
        const LONG64 tap = Taps[k];
        const CableFrame& frame = Newest[-static_cast<LONG64>(k)];
        left += frame.Left * tap;
        right += frame.Right * tap;
    }
    Sum->Left = left;
    Sum->Right = right;
}

// Walks the pairs j = 0 .. Pairs - 1 of frames j and Last - j steps before Newest (Last < Length,
// 2 x Pairs <= Last + 1): the back frame moves to older slots, the fore frame to newer ones.
// Body(back, fore, first, count) gets each stretch in which neither walk wraps, with back[-k] and
// fore[k] being the frames of pair first + k. The two walks together cover fewer than Length
// consecutive slots, so only one of them wraps and there are at most two stretches.
template <typename RunBody>
FORCEINLINE VOID WalkMirroredPairs(const CableFrame* History, ULONG Length, ULONG Newest, ULONG Last,
                                   ULONG Pairs, RunBody&& Body) {
    ULONG back = Newest;
    ULONG fore = HistorySlotBack(Newest, Last, Length);
    ULONG done = 0;
    while (done < Pairs) {
        const ULONG run = MinUlong(MinUlong(Pairs - done, back + 1), Length - fore);
        Body(History + back, History + fore, done, run);
        done += run;
        back = HistorySlotBack(back, run, Length);
        fore += run;
        if (fore == Length) {
            fore = 0;
        }
    }
}

// Q30 accumulator to a 32-bit sample: rounds halves away from zero, limits and counts.
FORCEINLINE LONG RoundQ30Sample(LONG64 Sum, ConversionCounters* Counters) {
    constexpr LONG64 half = LONG64{1} << 29;
    // Halves away from zero without a sign branch (the sign of filtered audio is unpredictable):
    // for a negative sum, -((half - Sum) >> 30) equals (Sum + half - 1) >> 30, and Sum >> 63 is -1.
    const LONG64 rounded = (Sum + half + (Sum >> 63)) >> 30;
    if (rounded > Int32Max) {
        Counters->ClippedSamples += 1;
        return Int32Max;
    }
    if (rounded < Int32Min) {
        Counters->ClippedSamples += 1;
        return Int32Min;
    }
    return static_cast<LONG>(rounded);
}

FORCEINLINE CableFrame RoundQ30Frame(const FirAccumulator* Sum, ConversionCounters* Counters) {
    CableFrame frame;
    frame.Left = RoundQ30Sample(Sum->Left, Counters);
    frame.Right = RoundQ30Sample(Sum->Right, Counters);
    return frame;
}
