/*
 * Builds the Q30 integer coefficient tables of the rate converters from one windowed-sinc
 * prototype evaluated in double. Prototype multiplies a sinc at cut-off c by a Kaiser window
 * computed through BesselI0. MakeDecimationTable samples the prototype at all 193 positions, and
 * MakeInterpolationTable splits the same positions into Phases rows of 97 taps. Each table or row
 * is normalised by its own sum and rounded, then one tap takes up the rounding error so the
 * integers add to exactly 2^30.
 */
#include "coefgen_core.h"

#include <cmath>
#include <numbers>

namespace coefgen {

double BesselI0(double x) {
    // Power series sum_k ((x/2)^k / k!)^2; its terms fall fast for the arguments used (x <= 8.6),
    // so stopping once a term no longer changes the sum gives the double-precision value.
    const double half = x / 2.0;
    double term = 1.0;
    double sum = 1.0;
    // The 200-term cap bounds the loop even if the convergence test never fires.
    for (int k = 1; k < 200; ++k) {
        // term is (x/2)^k / k!, built from the previous term: at k=1 it is half, at k=2
        // half*half/2.
        term *= half / k;
        const double squared = term * term;
        if (sum + squared == sum) {
            break;
        }
        sum += squared;
    }
    return sum;
}

double Prototype(double c, int n) {
    const double x = c * n;
    // At n == 0 the quotient would be 0/0, so the limit 1 is used.
    const double sinc = (n == 0) ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    // ratio runs from -1 to 1 over n in [-96, 96]. The window is 1 at the centre and 1/I0(8.6) at
    // the ends; n outside that range would take the square root of a negative number.
    const double ratio = static_cast<double>(n) / PrototypeCentre;
    const double window = BesselI0(KaiserBeta * std::sqrt(1.0 - ratio * ratio)) / BesselI0(KaiserBeta);
    return c * sinc * window;
}

namespace {

int32_t RoundQ30(double raw, double sum) {
    // Divides by the table's sum before scaling, so the unrounded taps add to exactly Unity.
    return static_cast<int32_t>(std::llround(raw / sum * static_cast<double>(Unity)));
}

} // namespace

DecimationTable MakeDecimationTable(double c) {
    double sum = 0.0;
    for (int n = -PrototypeCentre; n <= PrototypeCentre; ++n) {
        sum += Prototype(c, n);
    }
    DecimationTable taps{};
    int64_t others = 0;
    for (int j = 0; j < PrototypeTaps; ++j) {
        taps[j] = RoundQ30(Prototype(c, j - PrototypeCentre), sum);
        if (j != PrototypeCentre) {
            others += taps[j];
        }
    }
    // The centre absorbs the rounding so that a constant passes through exactly.
    taps[PrototypeCentre] = static_cast<int32_t>(Unity - others);
    return taps;
}

template <int Phases> InterpolationTable<Phases> MakeInterpolationTable(double c) {
    InterpolationTable<Phases> table{};
    for (int p = 0; p < Phases; ++p) {
        std::array<double, PhaseTaps> raw{};
        double sum = 0.0;
        for (int j = 0; j < PhaseTaps; ++j) {
            // Phase p takes every Phases-th prototype position. With Phases 2 and p 0, j=0 gives
            // n=-96, j=48 gives n=0 and j=96 gives n=96. With p 1, j=96 gives n=97, which lies
            // outside the prototype and becomes 0.
            const int n = Phases * j - PrototypeCentre + p;
            raw[j] = (n >= -PrototypeCentre && n <= PrototypeCentre) ? Prototype(c, n) : 0.0;
            sum += raw[j];
        }
        auto& taps = table[p];
        // The rounding residue goes to the row's largest tap, where the change is smallest
        // relative to its size, since a phase row has no fixed centre.
        int largest = 0;
        for (int j = 0; j < PhaseTaps; ++j) {
            taps[j] = RoundQ30(raw[j], sum);
            if (taps[j] > taps[largest]) {
                largest = j;
            }
        }
        int64_t others = 0;
        for (int j = 0; j < PhaseTaps; ++j) {
            if (j != largest) {
                others += taps[j];
            }
        }
        taps[largest] = static_cast<int32_t>(Unity - others);
    }
    return table;
}

// Explicit instantiations let the header's template declaration link for 2 and 3 phases while the
// definition stays in this file.
template InterpolationTable<2> MakeInterpolationTable<2>(double c);
template InterpolationTable<3> MakeInterpolationTable<3>(double c);

CoefficientTables MakeAllTables() {
    // The order follows the fields Down2, Down3, Up2, Up3, with cut-off 0.45 for factor 2 and 0.3
    // for factor 3.
    return CoefficientTables{MakeDecimationTable(CutoffFactor2), MakeDecimationTable(CutoffFactor3),
                             MakeInterpolationTable<2>(CutoffFactor2),
                             MakeInterpolationTable<3>(CutoffFactor3)};
}

} // namespace coefgen
