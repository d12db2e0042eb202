// The converter filters as SSE4.1 integer vector code. PMULDQ multiplies the low signed 32 bits of
// each 64-bit lane into an exact 64-bit product, so every product is the one the scalar filters
// form, and the 64-bit lane sums are the same integer sums in another order: the results and the
// clip counts are those of the scalar filters bit for bit (the tables' headroom keeps every sum
// inside 64 bits, which the dsp tests check). Nothing here touches a floating-point value.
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

// Interpolation phases use at most these taps; the ones after them are zero in every phase (the
// dsp tests check the tables' shapes).
constexpr ULONG Up2UsedTaps = InterpolationPhaseTaps;
constexpr ULONG Up3UsedTaps = 65;

} // namespace

// Any IRQL; SSE4.1 present. As DecimateFrame.
CableFrame DecimateFrameSse41(const CableFrame* History, ULONG Newest, const LONG* Taps,
                              ConversionCounters* Counters) {
    CableFrame output;
    FilterPhases<1>(History, Newest, CaptureHistoryFrames, &Taps, DecimationTaps, &output, Counters);
    return output;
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
