// The converter filters as SSE4.1 integer vector code. PMULDQ multiplies the low signed 32 bits of
// each 64-bit lane into an exact 64-bit product, and the 64-bit lane sums are the filter's integer
// sum in another order (for decimation, with the mirrored pair sums split exactly as described below): the
// results and the clip counts are those of the scalar filters bit for bit (the tables' headroom keeps every
// sum inside 64 bits, which the dsp tests check). Nothing here touches a floating-point value.
//
// This file alone (with the other named vector kernel files) is built with vector registers
// allowed; it runs only once the processor has reported SSE4.1 (filter_kernels.cpp).
#include <smmintrin.h>

#include "converter_filters.h"
#include "fir_kernels.h"
#include "rate_converters.h"

namespace {

// Per phase, two partial 64-bit sums of the left products and two of the right products.
template <ULONG Phases> struct LaneSums {
    __m128i Left[Phases];
    __m128i Right[Phases];
};

FORCEINLINE __m128i LoadTwoFrames(const CableFrame* Older) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Older));
}

FORCEINLINE __m128i LoadFourTaps(const LONG* Taps) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Taps));
}

// Adds Taps[p][First + k] times the frame k steps before Newest, for k < Count and every phase p;
// the Count frames are contiguous in memory (no wrap). Four frames per round: the two loads hold
// frames (k+1, k) and (k+3, k+2); their high and low halves regrouped give frames (k, k+2) and
// (k+1, k+3), whose left values sit in the lanes PMULDQ reads, next to taps k, k+2 of the plain tap
// load and taps k+1, k+3 of the same load shifted by one tap. Shifting the frames instead brings
// the right values there.
template <ULONG Phases>
FORCEINLINE VOID AccumulateRun(const CableFrame* Newest, const LONG* const* Taps, ULONG First, ULONG Count,
                               LaneSums<Phases>* Sums) {
    ULONG k = 0;
    for (; k + 4 <= Count; k += 4) {
        const __m128i newer = LoadTwoFrames(Newest - k - 1);
        const __m128i older = LoadTwoFrames(Newest - k - 3);
        const __m128i evenFrames = _mm_unpackhi_epi64(newer, older);
        const __m128i oddFrames = _mm_unpacklo_epi64(newer, older);
        const __m128i evenRight = _mm_srli_epi64(evenFrames, 32);
        const __m128i oddRight = _mm_srli_epi64(oddFrames, 32);
        ForEachPhase<Phases>([&](ULONG p) {
            const __m128i evenTaps = LoadFourTaps(Taps[p] + First + k);
            const __m128i oddTaps = _mm_srli_epi64(evenTaps, 32);
            const __m128i left =
                _mm_add_epi64(_mm_mul_epi32(evenFrames, evenTaps), _mm_mul_epi32(oddFrames, oddTaps));
            const __m128i right =
                _mm_add_epi64(_mm_mul_epi32(evenRight, evenTaps), _mm_mul_epi32(oddRight, oddTaps));
            Sums->Left[p] = _mm_add_epi64(Sums->Left[p], left);
            Sums->Right[p] = _mm_add_epi64(Sums->Right[p], right);
        });
    }
    // Up to three frames left: one at a time in the low lane ([left, right, 0, 0] against [tap, 0, ...]).
    for (; k < Count; ++k) {
        const __m128i frame = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Newest - k));
        const __m128i right = _mm_srli_epi64(frame, 32);
        ForEachPhase<Phases>([&](ULONG p) {
            const __m128i tap = _mm_cvtsi32_si128(Taps[p][First + k]);
            Sums->Left[p] = _mm_add_epi64(Sums->Left[p], _mm_mul_epi32(frame, tap));
            Sums->Right[p] = _mm_add_epi64(Sums->Right[p], _mm_mul_epi32(right, tap));
        });
    }
}

// Output[p] = the filter of phase p over the TapCount frames back from Newest in a circular
// history of Length frames (TapCount <= Length), rounded and limited as the scalar filters do.
template <ULONG Phases>
FORCEINLINE VOID FilterPhases(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* const* Taps,
                              ULONG TapCount, CableFrame* Output, ConversionCounters* Counters) {
    NT_ASSERT(TapCount <= Length && Newest < Length);
    LaneSums<Phases> sums;
    ForEachPhase<Phases>([&](ULONG p) {
        sums.Left[p] = _mm_setzero_si128();
        sums.Right[p] = _mm_setzero_si128();
    });
    ULONG slot = Newest;
    ULONG done = 0;
    while (done < TapCount) {
        const ULONG run = MinUlong(TapCount - done, slot + 1);
        AccumulateRun(History + slot, Taps, done, run, &sums);
        done += run;
        slot = Length - 1;
    }
    ForEachPhase<Phases>([&](ULONG p) {
        // [left lanes 0 + 1, right lanes 0 + 1]
        const __m128i totals = _mm_add_epi64(_mm_unpacklo_epi64(sums.Left[p], sums.Right[p]),
                                             _mm_unpackhi_epi64(sums.Left[p], sums.Right[p]));
        FirAccumulator sum;
        sum.Left = _mm_cvtsi128_si64(totals);
        sum.Right = _mm_extract_epi64(totals, 1);
        Output[p] = RoundQ30Frame(&sum, Counters);
    });
}

// The decimation tables are symmetric (tap j equals tap 192 - j), so one multiply can serve the
// two frames j and 192 - j back, as in the scalar form; but their sum a + b needs 33 bits, and
// PMULDQ reads 32. It is taken exactly in two parts: a + b = 2h + o, where h = floor((a + b) / 2)
// = (a & b) + ((a ^ b) >> 1) fits in 32 bits, and o = (a ^ b) & 1. PMULDQ forms h x tap; the odd
// parts o x tap are summed in 32-bit lanes, which cannot overflow: the absolute values of the 96
// paired taps of either table add up to less than 2^31 (the dsp tests check it), and each lane sums
// a subset of them. Results and clip counts stay those of the scalar form bit for bit.
constexpr ULONG DecimationLast = DecimationTaps - 1;
constexpr ULONG DecimationCentre = DecimationLast / 2;

struct PairSums {
    __m128i Left;    // sums of h x tap for the left values, in the two 64-bit lanes
    __m128i Right;   // the same for the right values
    __m128i NegOdds; // minus o x tap: [left, right, left, right] in 32-bit lanes
};

// Fore holds frames (k, k + 1) of the fore walk, Back the frames (k, k + 1) of the back walk in the
// same lanes; Taps is [tap k, tap k, tap k + 1, tap k + 1].
FORCEINLINE VOID AddTwoPairs(__m128i Fore, __m128i Back, __m128i Taps, PairSums* Sums) {
    const __m128i differing = _mm_xor_si128(Fore, Back);
    const __m128i halves = _mm_add_epi32(_mm_and_si128(Fore, Back), _mm_srai_epi32(differing, 1));
    // PMULDQ reads 32-bit lanes 0 and 2: the left values, or after the shift the right values.
    Sums->Left = _mm_add_epi64(Sums->Left, _mm_mul_epi32(halves, Taps));
    Sums->Right = _mm_add_epi64(Sums->Right, _mm_mul_epi32(_mm_srli_epi64(halves, 32), Taps));
    // The odd bit moved to the sign: PSIGND gives -tap where it is set and 0 where it is not.
    Sums->NegOdds = _mm_add_epi32(Sums->NegOdds, _mm_sign_epi32(Taps, _mm_slli_epi32(differing, 31)));
}

// Frames (k + 1, k) in memory order with the two swapped: (k, k + 1).
FORCEINLINE __m128i LoadTwoFramesReversed(const CableFrame* Older) {
    return _mm_shuffle_epi32(LoadTwoFrames(Older), _MM_SHUFFLE(1, 0, 3, 2));
}

// Adds Taps[k] x (Back[-k] + Fore[k]) for k < Count (a stretch of WalkMirroredPairs).
FORCEINLINE VOID AccumulateMirroredPairs(const CableFrame* Back, const CableFrame* Fore, const LONG* Taps,
                                         ULONG Count, PairSums* Sums) {
    ULONG k = 0;
    for (; k + 4 <= Count; k += 4) {
        const __m128i taps = LoadFourTaps(Taps + k);
        AddTwoPairs(LoadTwoFrames(Fore + k), LoadTwoFramesReversed(Back - k - 1),
                    _mm_unpacklo_epi32(taps, taps), Sums);
        AddTwoPairs(LoadTwoFrames(Fore + k + 2), LoadTwoFramesReversed(Back - k - 3),
                    _mm_unpackhi_epi32(taps, taps), Sums);
    }
    // Up to three pairs left, one at a time in the low lanes (the high lanes load as zero and add nothing).
    for (; k < Count; ++k) {
        const __m128i fore = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Fore + k));
        const __m128i back = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Back - k));
        const __m128i tap = _mm_cvtsi32_si128(Taps[k]);
        AddTwoPairs(fore, back, _mm_unpacklo_epi32(tap, tap), Sums);
    }
}

// 2 x (sum of h x tap) - (sum of -o x tap), per channel.
FORCEINLINE FirAccumulator PairTotals(const PairSums* Sums) {
    const __m128i halves = _mm_add_epi64(_mm_unpacklo_epi64(Sums->Left, Sums->Right),
                                         _mm_unpackhi_epi64(Sums->Left, Sums->Right));
    const __m128i negOdds =
        _mm_add_epi64(_mm_cvtepi32_epi64(Sums->NegOdds),
                      _mm_cvtepi32_epi64(_mm_unpackhi_epi64(Sums->NegOdds, Sums->NegOdds)));
    const __m128i totals = _mm_sub_epi64(_mm_slli_epi64(halves, 1), negOdds);
    FirAccumulator sum;
    sum.Left = _mm_cvtsi128_si64(totals);
    sum.Right = _mm_extract_epi64(totals, 1);
    return sum;
}

// Interpolation phases use at most these taps; the ones after them are zero in every phase (the
// dsp tests check the tables' shapes).
constexpr ULONG Up2UsedTaps = InterpolationPhaseTaps;
constexpr ULONG Up3UsedTaps = 65;

} // namespace

// Any IRQL; SSE4.1 present. As DecimateFrame.
CableFrame DecimateFrameSse41(const CableFrame* History, ULONG Newest, const LONG* Taps,
                              ConversionCounters* Counters) {
    PairSums sums = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    WalkMirroredPairs(History, CaptureHistoryFrames, Newest, DecimationLast, DecimationCentre,
                      [&](const CableFrame* back, const CableFrame* fore, ULONG first, ULONG count) {
                          AccumulateMirroredPairs(back, fore, Taps + first, count, &sums);
                      });
    FirAccumulator sum = PairTotals(&sums);
    AddProduct(&sum, History[HistorySlotBack(Newest, DecimationCentre, CaptureHistoryFrames)],
               Taps[DecimationCentre]);
    return RoundQ30Frame(&sum, Counters);
}

// Any IRQL; SSE4.1 present. As InterpolateFactor2.
VOID InterpolateFactor2Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters) {
    const LONG* const phases[2] = {Up2Phases[0], Up2Phases[1]};
    FilterPhases<2>(History, Newest, RenderHistoryFrames, phases, Up2UsedTaps, Output, Counters);
}

// Any IRQL; SSE4.1 present. As InterpolateFactor3.
VOID InterpolateFactor3Sse41(const CableFrame* History, ULONG Newest, CableFrame* Output,
                             ConversionCounters* Counters) {
    const LONG* const phases[3] = {Up3Phases[0], Up3Phases[1], Up3Phases[2]};
    FilterPhases<3>(History, Newest, RenderHistoryFrames, phases, Up3UsedTaps, Output, Counters);
}
