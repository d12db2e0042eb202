// FIR filtering over the circular histories of the converters, integer-only: signed 32 x 32-bit
// products summed in 64 bits, rounded back with halves away from zero. FirFilterFrame is the
// general filter; the converter steps use the shapes of the four tables to do less work for the
// same result.
#include "converter_filters.h"
#include "fir_kernels.h"
#include "rate_converters.h"

namespace {

// Shapes of the coefficient tables that the filters below rely on; the dsp tests check each one
// against the generated tables.
//
// Decimation tables: tap j equals tap 192 - j.
constexpr ULONG DecimationLast = DecimationTaps - 1;
constexpr ULONG DecimationCentre = DecimationLast / 2;
// Up2Phases phase 0: tap j equals tap 96 - j. Phase 1 uses taps 0 to 95 (tap 96 is zero), tap j
// equal to tap 95 - j except the middle taps 47 and 48, which absorbed different rounding.
constexpr ULONG Up2EvenCentre = 48;
constexpr ULONG Up2OddLast = 95;
constexpr ULONG Up2OddMiddle = 47;
// Up3Phases phase 0 uses taps 0 to 64, tap j equal to tap 64 - j. Phases 1 and 2 use taps 0 to 63,
// phase 2 being phase 1 reversed; both are gathered from the sums and differences of mirrored
// taps, except the middle pair (taps 31 and 32), whose taps are the largest: with it, the
// combined coefficients could take a full-scale 64-bit sum past 2^63.
constexpr ULONG Up3EvenCentre = 32;
constexpr ULONG Up3OddLast = 63;
constexpr ULONG Up3OddMiddle = 31;

} // namespace

// Any IRQL. History has Length >= 1 frames, Newest < Length; any TapCount.
CableFrame FirFilterFrame(const CableFrame* History, ULONG Newest, ULONG Length, const LONG* Taps,
                          ULONG TapCount, ConversionCounters* Counters) {
    NT_ASSERT(Length != 0 && Newest < Length);
    FirAccumulator sum = {0, 0};
    ULONG slot = Newest;
    ULONG done = 0;
    while (done < TapCount) {
        const ULONG run = MinUlong(TapCount - done, slot + 1);
        AccumulateDescendingRun(History + slot, Taps + done, run, &sum);
        done += run;
        slot = Length - 1;
    }
    return RoundQ30Frame(&sum, Counters);
}

// Pair k of a stretch of the decimation walk: the frame k steps older than Back and the frame k
// steps newer than Fore share Taps[k].
FORCEINLINE VOID AddDecimationPair(FirAccumulator* Sum, const CableFrame* Back, const CableFrame* Fore,
                                   const LONG* Taps, LONG64 K) {
    const LONG64 tap = Taps[K];
    Sum->Left += (static_cast<LONG64>(Back[-K].Left) + Fore[K].Left) * tap;
    Sum->Right += (static_cast<LONG64>(Back[-K].Right) + Fore[K].Right) * tap;
}

// Any IRQL. History has CaptureHistoryFrames frames.
CableFrame DecimateFrame(const CableFrame* History, ULONG Newest, const LONG* Taps,
                         ConversionCounters* Counters) {
    FirAccumulator sum = {0, 0};
    WalkMirroredPairs(History, CaptureHistoryFrames, Newest, DecimationLast, DecimationCentre,
                      [&](const CableFrame* back, const CableFrame* fore, ULONG first, ULONG count) {
                          const LONG* taps = Taps + first;
                          FirAccumulator s = sum;
                          // Four pairs per round trip of the loop: the loop's own bookkeeping
                          // costs as much as a pair's arithmetic.
                          LONG64 k = 0;
                          for (; k + 4 <= static_cast<LONG64>(count); k += 4) {
                              AddDecimationPair(&s, back, fore, taps, k);
                              AddDecimationPair(&s, back, fore, taps, k + 1);
                              AddDecimationPair(&s, back, fore, taps, k + 2);
                              AddDecimationPair(&s, back, fore, taps, k + 3);
                          }
                          for (; k < static_cast<LONG64>(count); ++k) {
                              AddDecimationPair(&s, back, fore, taps, k);
                          }
                          sum = s;
                      });
    AddProduct(&sum, History[HistorySlotBack(Newest, DecimationCentre, CaptureHistoryFrames)],
               Taps[DecimationCentre]);
    return RoundQ30Frame(&sum, Counters);
}

// Any IRQL. History has RenderHistoryFrames frames; Output has room for 2 frames.
//
// Both phases are gathered in one walk: phase 0 pairs the frames j and 96 - j back, phase 1 the
// frames j and 95 - j back, so for each j they share the back frame and phase 1's fore frame is
// the one phase 0 needs at j + 1.
VOID InterpolateFactor2(const CableFrame* History, ULONG Newest, CableFrame* Output,
                        ConversionCounters* Counters) {
    const LONG* even = Up2Phases[0];
    const LONG* odd = Up2Phases[1];
    FirAccumulator evenSum = {0, 0};
    FirAccumulator oddSum = {0, 0};
    CableFrame evenFore = History[HistorySlotBack(Newest, Up2OddLast + 1, RenderHistoryFrames)];
    WalkMirroredPairs(History, RenderHistoryFrames, Newest, Up2OddLast, Up2OddMiddle,
                      [&](const CableFrame* back, const CableFrame* fore, ULONG first, ULONG count) {
                          const LONG* evenTaps = even + first;
                          const LONG* oddTaps = odd + first;
                          FirAccumulator e = evenSum;
                          FirAccumulator o = oddSum;
                          CableFrame carried = evenFore;
                          for (ULONG k = 0; k < count; ++k) {
                              const CableFrame b = back[-static_cast<LONG64>(k)];
                              const CableFrame f = fore[k];
                              const LONG64 evenTap = evenTaps[k];
                              const LONG64 oddTap = oddTaps[k];
                              e.Left += (static_cast<LONG64>(b.Left) + carried.Left) * evenTap;
                              e.Right += (static_cast<LONG64>(b.Right) + carried.Right) * evenTap;
                              o.Left += (static_cast<LONG64>(b.Left) + f.Left) * oddTap;
                              o.Right += (static_cast<LONG64>(b.Right) + f.Right) * oddTap;
                              carried = f;
                          }
                          evenSum = e;
                          oddSum = o;
                          evenFore = carried;
                      });
    // Left over: phase 0's pair 47 (frames 47 and 49 back) and its centre tap 48; phase 1's two
    // middle taps 47 and 48.
    const CableFrame& back47 = History[HistorySlotBack(Newest, Up2OddMiddle, RenderHistoryFrames)];
    const CableFrame& back48 = History[HistorySlotBack(Newest, Up2OddMiddle + 1, RenderHistoryFrames)];
    evenSum.Left += (static_cast<LONG64>(back47.Left) + evenFore.Left) * even[Up2OddMiddle];
    evenSum.Right += (static_cast<LONG64>(back47.Right) + evenFore.Right) * even[Up2OddMiddle];
    AddProduct(&evenSum, back48, even[Up2EvenCentre]);
    AddProduct(&oddSum, back47, odd[Up2OddMiddle]);
    AddProduct(&oddSum, back48, odd[Up2OddMiddle + 1]);
    Output[0] = RoundQ30Frame(&evenSum, Counters);
    Output[1] = RoundQ30Frame(&oddSum, Counters);
}

// Any IRQL. History has RenderHistoryFrames frames; Output has room for 3 frames.
//
// One walk for all three phases: phase 0 pairs the frames j and 64 - j back; phases 1 and 2 (each
// other's mirror image, u = phase 1's tap j, v = its tap 63 - j) take u x a + v x b and v x a + u x b
// from the frames a and b that are j and 63 - j back. Their sum then gains (u + v)(a + b) and their
// difference (u - v)(a - b): two multiplies for two outputs. Phase 1's fore frame at j is the one
// phase 0 needs at j + 1.
VOID InterpolateFactor3(const CableFrame* History, ULONG Newest, CableFrame* Output,
                        ConversionCounters* Counters) {
    const LONG* even = Up3Phases[0];
    const LONG* odd = Up3Phases[1];
    FirAccumulator evenSum = {0, 0};
    FirAccumulator oddSum = {0, 0};        // phase 1 + phase 2
    FirAccumulator oddDifference = {0, 0}; // phase 1 - phase 2
    CableFrame evenFore = History[HistorySlotBack(Newest, Up3OddLast + 1, RenderHistoryFrames)];
    WalkMirroredPairs(History, RenderHistoryFrames, Newest, Up3OddLast, Up3OddMiddle,
                      [&](const CableFrame* back, const CableFrame* fore, ULONG first, ULONG count) {
                          const LONG* evenTaps = even + first;
                          const LONG* oddLow = odd + first;
                          const LONG* oddHigh = odd + Up3OddLast - first;
                          FirAccumulator e = evenSum;
                          FirAccumulator s = oddSum;
                          FirAccumulator d = oddDifference;
                          CableFrame carried = evenFore;
                          for (ULONG k = 0; k < count; ++k) {
                              const CableFrame b = back[-static_cast<LONG64>(k)];
                              const CableFrame f = fore[k];
                              const LONG64 evenTap = evenTaps[k];
                              const LONG64 u = oddLow[k];
                              const LONG64 v = oddHigh[-static_cast<LONG64>(k)];
                              e.Left += (static_cast<LONG64>(b.Left) + carried.Left) * evenTap;
                              e.Right += (static_cast<LONG64>(b.Right) + carried.Right) * evenTap;
                              s.Left += (static_cast<LONG64>(b.Left) + f.Left) * (u + v);
                              s.Right += (static_cast<LONG64>(b.Right) + f.Right) * (u + v);
                              d.Left += (static_cast<LONG64>(b.Left) - f.Left) * (u - v);
                              d.Right += (static_cast<LONG64>(b.Right) - f.Right) * (u - v);
                              carried = f;
                          }
                          evenSum = e;
                          oddSum = s;
                          oddDifference = d;
                          evenFore = carried;
                      });
    // Left over: phase 0's pair 31 (frames 31 and 33 back) and its centre tap 32; the middle pair of
    // phases 1 and 2, taken directly.
    const CableFrame& back31 = History[HistorySlotBack(Newest, Up3OddMiddle, RenderHistoryFrames)];
    const CableFrame& back32 = History[HistorySlotBack(Newest, Up3OddMiddle + 1, RenderHistoryFrames)];
    evenSum.Left += (static_cast<LONG64>(back31.Left) + evenFore.Left) * even[Up3OddMiddle];
    evenSum.Right += (static_cast<LONG64>(back31.Right) + evenFore.Right) * even[Up3OddMiddle];
    AddProduct(&evenSum, back32, even[Up3EvenCentre]);

    // The sum plus the difference is twice phase 1 exactly, so the halving shift loses nothing.
    FirAccumulator first;
    first.Left = (oddSum.Left + oddDifference.Left) >> 1;
    first.Right = (oddSum.Right + oddDifference.Right) >> 1;
    FirAccumulator second;
    second.Left = (oddSum.Left - oddDifference.Left) >> 1;
    second.Right = (oddSum.Right - oddDifference.Right) >> 1;
    AddProduct(&first, back31, odd[Up3OddMiddle]);
    AddProduct(&first, back32, odd[Up3OddMiddle + 1]);
    AddProduct(&second, back31, odd[Up3OddMiddle + 1]);
    AddProduct(&second, back32, odd[Up3OddMiddle]);

    Output[0] = RoundQ30Frame(&evenSum, Counters);
    Output[1] = RoundQ30Frame(&first, Counters);
    Output[2] = RoundQ30Frame(&second, Counters);
}
