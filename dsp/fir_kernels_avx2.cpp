// The converter filters as AVX2 integer vector code: exact PMULDQ products summed in 64-bit lanes,
// the same integer sums in another order, so the same results and clip counts bit for bit, eight
// frames per round. They read the tables as generated and regroup frames and taps with shuffles
// (the SSE4.1 kernels read taps laid out in advance instead); they are measurement code, kept as
// they were measured.
//
// AVX registers are not saved for kernel code by the compiler: every entry here must lie inside a
// saved extended processor state (KeSaveExtendedProcessorState with XSTATE_MASK_AVX, held by a
// FilterKernelScope, filter_kernels.h), which each entry checks. The engine callback saves no such
// state, so the driver never selects these kernels; tests and benchmarks force them.
#include <immintrin.h>

#include "converter_filters.h"
#include "fir_kernels.h"
#include "rate_converters.h"

namespace {

template <ULONG Phases> struct WideSums {
    __m256i Left[Phases];
    __m256i Right[Phases];
};

template <ULONG Phases> struct NarrowSums {
    __m128i Left[Phases];
    __m128i Right[Phases];
};

// Adds Taps[p][First + k] times the frame k steps before Newest, for k < Count and every phase p;
// the Count frames are contiguous (no wrap). Eight frames per round: the two loads hold frames
// (k+3, k+2 | k+1, k) and (k+7, k+6 | k+5, k+4); regrouping their 64-bit halves gives frames
// (k+2, k+6 | k, k+4) and (k+3, k+7 | k+1, k+5). One permutation of the eight taps puts taps
// k+2, k+6, k, k+4 in the lanes PMULDQ reads, and shifted by one tap k+3, k+7, k+1, k+5. Four and
// then single frames are left to 128-bit steps as in the SSE4.1 kernels.
template <ULONG Phases>
FORCEINLINE VOID AccumulateRun(const CableFrame* Newest, const LONG* const* Taps, ULONG First, ULONG Count,
                               WideSums<Phases>* Wide, NarrowSums<Phases>* Narrow) {
    const __m256i tapOrder = _mm256_setr_epi32(2, 3, 6, 7, 0, 1, 4, 5);
    ULONG k = 0;
    for (; k + 8 <= Count; k += 8) {
        const __m256i newer = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Newest - k - 3));
        const __m256i older = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Newest - k - 7));
        const __m256i evenFrames = _mm256_unpackhi_epi64(newer, older);
        const __m256i oddFrames = _mm256_unpacklo_epi64(newer, older);
        const __m256i evenRight = _mm256_srli_epi64(evenFrames, 32);
        const __m256i oddRight = _mm256_srli_epi64(oddFrames, 32);
        Unrolled<Phases>([&](ULONG p) {
            const __m256i taps = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Taps[p] + First + k));
            const __m256i evenTaps = _mm256_permutevar8x32_epi32(taps, tapOrder);
            const __m256i oddTaps = _mm256_srli_epi64(evenTaps, 32);
            const __m256i left = _mm256_add_epi64(_mm256_mul_epi32(evenFrames, evenTaps),
                                                  _mm256_mul_epi32(oddFrames, oddTaps));
            const __m256i right =
                _mm256_add_epi64(_mm256_mul_epi32(evenRight, evenTaps), _mm256_mul_epi32(oddRight, oddTaps));
            Wide->Left[p] = _mm256_add_epi64(Wide->Left[p], left);
            Wide->Right[p] = _mm256_add_epi64(Wide->Right[p], right);
        });
    }
    if (k + 4 <= Count) {
        const __m128i newer = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Newest - k - 1));
        const __m128i older = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Newest - k - 3));
        const __m128i evenFrames = _mm_unpackhi_epi64(newer, older);
        const __m128i oddFrames = _mm_unpacklo_epi64(newer, older);
        const __m128i evenRight = _mm_srli_epi64(evenFrames, 32);
        const __m128i oddRight = _mm_srli_epi64(oddFrames, 32);
        Unrolled<Phases>([&](ULONG p) {
            const __m128i evenTaps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Taps[p] + First + k));
            const __m128i oddTaps = _mm_srli_epi64(evenTaps, 32);
            const __m128i left =
                _mm_add_epi64(_mm_mul_epi32(evenFrames, evenTaps), _mm_mul_epi32(oddFrames, oddTaps));
            const __m128i right =
                _mm_add_epi64(_mm_mul_epi32(evenRight, evenTaps), _mm_mul_epi32(oddRight, oddTaps));
            Narrow->Left[p] = _mm_add_epi64(Narrow->Left[p], left);
            Narrow->Right[p] = _mm_add_epi64(Narrow->Right[p], right);
        });
        k += 4;
    }
    for (; k < Count; ++k) {
        const __m128i frame = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Newest - k));
        const __m128i right = _mm_srli_epi64(frame, 32);
        Unrolled<Phases>([&](ULONG p) {
            const __m128i tap = _mm_cvtsi32_si128(Taps[p][First + k]);
            Narrow->Left[p] = _mm_add_epi64(Narrow->Left[p], _mm_mul_epi32(frame, tap));
            Narrow->Right[p] = _mm_add_epi64(Narrow->Right[p], _mm_mul_epi32(right, tap));
        });
    }
}

FORCEINLINE __m128i FoldWide(__m256i Sums, __m128i Narrow) {
    return _mm_add_epi64(_mm_add_epi64(_mm256_castsi256_si128(Sums), _mm256_extracti128_si256(Sums, 1)),
                         Narrow);
}

// Output[p] = the filter of phase p over the TapCount frames back from Newest in a circular
// history of Length frames (TapCount <= Length), rounded and limited as the scalar filters do.
template <ULONG Phases>
FORCEINLINE VOID FilterPhases(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* const* Taps,
                              ULONG TapCount, CableFrame* Output, ConversionCounters* Counters) {
    NT_ASSERT(TapCount <= Length && Newest < Length);
    WideSums<Phases> wide;
    NarrowSums<Phases> narrow;
    Unrolled<Phases>([&](ULONG p) {
        wide.Left[p] = _mm256_setzero_si256();
        wide.Right[p] = _mm256_setzero_si256();
        narrow.Left[p] = _mm_setzero_si128();
        narrow.Right[p] = _mm_setzero_si128();
    });
    ULONG slot = Newest;
    ULONG done = 0;
    while (done < TapCount) {
        const ULONG run = MinUlong(TapCount - done, slot + 1);
        AccumulateRun(History + slot, Taps, done, run, &wide, &narrow);
        done += run;
        slot = Length - 1;
    }
    Unrolled<Phases>([&](ULONG p) {
        const __m128i left = FoldWide(wide.Left[p], narrow.Left[p]);
        const __m128i right = FoldWide(wide.Right[p], narrow.Right[p]);
        // [left lanes 0 + 1, right lanes 0 + 1]
        const __m128i totals =
            _mm_add_epi64(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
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

// Any IRQL up to DISPATCH_LEVEL, inside a saved AVX state. As DecimateFrame.
CableFrame DecimateFrameAvx2(const CableFrame* History, ULONG Newest, const LONG* Taps,
                             ConversionCounters* Counters) {
    NT_ASSERT(AvxStateSavedByAScope());
    CableFrame output;
    FilterPhases<1>(History, Newest, CaptureHistoryFrames, &Taps, DecimationTaps, &output, Counters);
    return output;
}

// Any IRQL up to DISPATCH_LEVEL, inside a saved AVX state. As InterpolateFactor2.
VOID InterpolateFactor2Avx2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                            ConversionCounters* Counters) {
    NT_ASSERT(AvxStateSavedByAScope());
    const LONG* const phases[2] = {Up2Phases[0], Up2Phases[1]};
    FilterPhases<2>(History, Newest, RenderHistoryFrames, phases, Up2UsedTaps, Output, Counters);
}

// Any IRQL up to DISPATCH_LEVEL, inside a saved AVX state. As InterpolateFactor3.
VOID InterpolateFactor3Avx2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                            ConversionCounters* Counters) {
    NT_ASSERT(AvxStateSavedByAScope());
    const LONG* const phases[3] = {Up3Phases[0], Up3Phases[1], Up3Phases[2]};
    FilterPhases<3>(History, Newest, RenderHistoryFrames, phases, Up3UsedTaps, Output, Counters);
}
