// The rule behind the four Q30 coefficient tables of the rate converters, evaluated in IEEE double
// precision. Shared by the build-time generator and by the test that checks the driver's tables.
#pragma once

#include <array>
#include <cstdint>

namespace coefgen {

inline constexpr int PrototypeTaps = 193; // n from -96 to 96
inline constexpr int PrototypeCentre = 96;
inline constexpr int PhaseTaps = 97;
inline constexpr double KaiserBeta = 8.6;
inline constexpr double CutoffFactor2 = 0.45; // fraction of the 24 kHz Nyquist frequency at 48 kHz
inline constexpr double CutoffFactor3 = 0.3;
inline constexpr int64_t Unity = int64_t{1} << 30;

using DecimationTable = std::array<int32_t, PrototypeTaps>;
template <int Phases> using InterpolationTable = std::array<std::array<int32_t, PhaseTaps>, Phases>;

struct CoefficientTables {
    DecimationTable Down2;
    DecimationTable Down3;
    InterpolationTable<2> Up2;
    InterpolationTable<3> Up3;
};

// Zeroth-order modified Bessel function of the first kind.
double BesselI0(double x);

// Windowed-sinc prototype value h(n) for cut-off c (a fraction of the 48 kHz Nyquist frequency).
double Prototype(double c, int n);

DecimationTable MakeDecimationTable(double c);
template <int Phases> InterpolationTable<Phases> MakeInterpolationTable(double c);

CoefficientTables MakeAllTables();

} // namespace coefgen
