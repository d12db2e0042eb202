// The converter filters as SSE4.1 integer vector code. PMULDQ multiplies the low signed 32 bits of
// each 64-bit lane into an exact 64-bit product, and the 64-bit lane sums are the filter's integer
// sum in another order: the results and the clip counts are those of the scalar filters bit for
// bit (the tables' headroom keeps every sum inside 64 bits, which the dsp tests check). Nothing
// here touches a floating-point value.
//
// Every filter is summed over its window of the circular history in memory order, oldest frame
// first, against a copy of its taps laid out for that walk once, before any filter runs: reversed
// (the oldest frame meets the last tap) and widened to 64-bit lanes. Two frames loaded as they lie
// hold their left values in the lanes PMULDQ reads (0 and 2), shifted by 32 bits their right
// values, and two prepared taps load straight into those lanes. So four products cost two loads,
// two PMULDQ, one shift and two 64-bit adds, with no shuffle.
//
// Decimation does not pair the mirrored frames of its symmetric tables, as the scalar form does:
// the pair sum needs 33 bits, and the exact split it needs for PMULDQ (twice its halved floor
// plus its odd bit), with the reversal of one of the two walks, took 13 vector instructions per
// four paired products, where the plain walk takes 5 per four products: about 630 against 483
// per decimated frame (bench/README.md has the measurements of both forms).
//
// This file alone (with the other named vector kernel files) is built with vector registers
// allowed; it runs only once the processor has reported SSE4.1 (filter_kernels.cpp).
#include <smmintrin.h>

#include "converter_filters.h"
#include "fir_kernels.h"
#include "rate_converters.h"

namespace {

// Interpolation phases use at most these taps; the ones after them are zero in every phase (the
// dsp tests check the tables' shapes).
constexpr ULONG Up2UsedTaps = InterpolationPhaseTaps;
constexpr ULONG Up3UsedTaps = 65;

// The taps in memory-walk order, one per 64-bit lane, each table followed by one zero tap: a run
// of the walk with an odd number of frames ends on a single frame, whose two-tap load also reads
// the next tap, or at the table's end this zero; either meets the zero lanes above that frame.
struct PreparedTaps {
    alignas(16) LONG64 Down2[DecimationTaps + 1];
    alignas(16) LONG64 Down3[DecimationTaps + 1];
    alignas(16) LONG64 Up2[2][Up2UsedTaps + 1];
    alignas(16) LONG64 Up3[3][Up3UsedTaps + 1];
};

// Written by the first PrepareSse41FilterTaps, at PASSIVE_LEVEL before any filter here runs; only
// read after that.
PreparedTaps Prepared;
BOOLEAN TapsPrepared = FALSE;

VOID LayOutTaps(const LONG* Taps, ULONG Count, LONG64* WalkOrder) {
    for (ULONG i = 0; i < Count; ++i) {
        WalkOrder[i] = Taps[Count - 1 - i];
    }
    WalkOrder[Count] = 0;
}

// Per phase, two partial 64-bit sums of the left products and two of the right products.
template <ULONG Phases> struct LaneSums {
    __m128i Left[Phases];
    __m128i Right[Phases];
};

FORCEINLINE __m128i Load128(const VOID* Address) {
    return _mm_loadu_si128(static_cast<const __m128i*>(Address));
}

// Pairs x 2 frames from Frames, times the taps at Taps[p] onwards of every phase, added to the
// sums. Each load of two frames holds their left values in the lanes PMULDQ reads; shifted by 32
// bits it holds their right values there.
template <ULONG Pairs, ULONG Phases>
FORCEINLINE VOID AddFramePairs(const CableFrame* Frames, const LONG64* const* Taps, LaneSums<Phases>* Sums) {
    __m128i left[Pairs];
    __m128i right[Pairs];
    Unrolled<Pairs>([&](ULONG k) {
        left[k] = Load128(Frames + 2 * k);
        right[k] = _mm_srli_epi64(left[k], 32);
    });
    Unrolled<Phases>([&](ULONG p) {
        Unrolled<Pairs>([&](ULONG k) {
            const __m128i taps = Load128(Taps[p] + 2 * k);
            Sums->Left[p] = _mm_add_epi64(Sums->Left[p], _mm_mul_epi32(left[k], taps));
            Sums->Right[p] = _mm_add_epi64(Sums->Right[p], _mm_mul_epi32(right[k], taps));
        });
    });
}

// Adds Taps[p][First + i] times Frames[i] for i < Count and every phase p; the Count frames lie
// contiguous in memory. Eight frames a round for one phase, four for two or three (their sums
// and frames then fill the sixteen vector registers); an odd last frame goes alone in the low
// lanes ([left, right, 0, 0]) against its tap and the zero after it.
template <ULONG Phases>
FORCEINLINE VOID AccumulateContiguous(const CableFrame* Frames, const LONG64* const* Taps, ULONG First,
                                      ULONG Count, LaneSums<Phases>* Sums) {
    constexpr ULONG PairsPerRound = Phases == 1 ? 4 : 2;
    const LONG64* taps[Phases];
    Unrolled<Phases>([&](ULONG p) { taps[p] = Taps[p] + First; });
    const CableFrame* const end = Frames + Count;
    for (; end - Frames >= 2 * PairsPerRound; Frames += 2 * PairsPerRound) {
        AddFramePairs<PairsPerRound>(Frames, taps, Sums);
        Unrolled<Phases>([&](ULONG p) { taps[p] += 2 * PairsPerRound; });
    }
    for (; end - Frames >= 2; Frames += 2) {
        AddFramePairs<1>(Frames, taps, Sums);
        Unrolled<Phases>([&](ULONG p) { taps[p] += 2; });
    }
    if (Frames != end) {
        const __m128i frame = _mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const VOID*>(Frames)));
        const __m128i right = _mm_srli_epi64(frame, 32);
        Unrolled<Phases>([&](ULONG p) {
            const __m128i tapAndZero = Load128(taps[p]);
            Sums->Left[p] = _mm_add_epi64(Sums->Left[p], _mm_mul_epi32(frame, tapAndZero));
            Sums->Right[p] = _mm_add_epi64(Sums->Right[p], _mm_mul_epi32(right, tapAndZero));
        });
    }
}

// Output[p] = phase p of the filter over the TapCount frames back from Newest in a circular
// history of Length frames (TapCount <= Length), Taps being the phases' prepared taps, rounded and
// limited as the scalar filters do.
template <ULONG Phases>
FORCEINLINE VOID FilterWindow(const CableFrame* History, ULONG Newest, ULONG Length,
                              const LONG64* const* Taps, ULONG TapCount, CableFrame* Output,
                              ConversionCounters* Counters) {
    NT_ASSERT(TapsPrepared && TapCount <= Length && Newest < Length);
    LaneSums<Phases> sums;
    Unrolled<Phases>([&](ULONG p) {
        sums.Left[p] = _mm_setzero_si128();
        sums.Right[p] = _mm_setzero_si128();
    });
    const ULONG oldest = HistorySlotBack(Newest, TapCount - 1, Length);
    const ULONG beforeWrap = MinUlong(TapCount, Length - oldest);
    AccumulateContiguous(History + oldest, Taps, 0, beforeWrap, &sums);
    AccumulateContiguous(History, Taps, beforeWrap, TapCount - beforeWrap, &sums);
    Unrolled<Phases>([&](ULONG p) {
        // [left lanes 0 + 1, right lanes 0 + 1]
        const __m128i totals = _mm_add_epi64(_mm_unpacklo_epi64(sums.Left[p], sums.Right[p]),
                                             _mm_unpackhi_epi64(sums.Left[p], sums.Right[p]));
        FirAccumulator sum;
        sum.Left = _mm_cvtsi128_si64(totals);
        sum.Right = _mm_extract_epi64(totals, 1);
        Output[p] = RoundQ30Frame(&sum, Counters);
    });
}

} // namespace

// PASSIVE_LEVEL; SSE4.1 present.
VOID PrepareSse41FilterTaps(VOID) {
    if (TapsPrepared) {
        return;
    }
    LayOutTaps(Down2Taps, DecimationTaps, Prepared.Down2);
    LayOutTaps(Down3Taps, DecimationTaps, Prepared.Down3);
    for (ULONG p = 0; p < 2; ++p) {
        LayOutTaps(Up2Phases[p], Up2UsedTaps, Prepared.Up2[p]);
    }
    for (ULONG p = 0; p < 3; ++p) {
        LayOutTaps(Up3Phases[p], Up3UsedTaps, Prepared.Up3[p]);
    }
    TapsPrepared = TRUE;
}

// Any IRQL; SSE4.1 present, taps prepared. As DecimateFrame; Taps is Down2Taps or Down3Taps.
CableFrame DecimateFrameSse41(const CableFrame* History, ULONG Newest, const LONG* Taps,
                              ConversionCounters* Counters) {
    NT_ASSERT(Taps == Down2Taps || Taps == Down3Taps);
    const LONG64* const prepared[1] = {Taps == Down2Taps ? Prepared.Down2 : Prepared.Down3};
    CableFrame output;
    FilterWindow<1>(History, Newest, CaptureHistoryFrames, prepared, DecimationTaps, &output, Counters);
    return output;
}

// Any IRQL; SSE4.1 present, taps prepared. As InterpolateFactor2.
VOID InterpolateFactor2Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters) {
    const LONG64* const phases[2] = {Prepared.Up2[0], Prepared.Up2[1]};
    FilterWindow<2>(History, Newest, RenderHistoryFrames, phases, Up2UsedTaps, Output, Counters);
}

// Any IRQL; SSE4.1 present, taps prepared. As InterpolateFactor3.
VOID InterpolateFactor3Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters) {
    const LONG64* const phases[3] = {Prepared.Up3[0], Prepared.Up3[1], Prepared.Up3[2]};
    FilterWindow<3>(History, Newest, RenderHistoryFrames, phases, Up3UsedTaps, Output, Counters);
}
