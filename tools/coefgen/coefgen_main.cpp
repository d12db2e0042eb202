// Writes the driver's coefficient tables as integer constant data, so that the driver itself never
// evaluates the filter design (it has no floating point).
#include "coefgen_core.h"

#include <cstdio>
#include <string>

namespace {

// Prints eight taps per line, each followed by a comma, and starts each line with indent. The last
// tap always ends its line, so 193 taps give 24 full lines and a line holding one tap.
template <size_t N> void WriteTaps(std::FILE* out, const std::array<int32_t, N>& taps, const char* indent) {
    for (size_t j = 0; j < N; ++j) {
        if (j % 8 == 0) {
            std::fprintf(out, "%s", indent);
        }
        // INT32_MIN cannot occur (every tap is well inside the Q30 range), so a plain literal fits LONG.
        std::fprintf(out, "%ld,", static_cast<long>(taps[j]));
        std::fprintf(out, (j % 8 == 7 || j + 1 == N) ? "\n" : " ");
    }
}

void WriteDecimation(std::FILE* out, const char* name, const coefgen::DecimationTable& taps) {
    std::fprintf(out, "const LONG %s[DecimationTaps] = {\n", name);
    WriteTaps(out, taps, "    ");
    std::fprintf(out, "};\n\n");
}

template <int Phases>
void WriteInterpolation(std::FILE* out, const char* name, const coefgen::InterpolationTable<Phases>& table) {
    // Each phase gets its own braced block; the inner size names the constant
    // InterpolationPhaseTaps, which the included header has to define.
    std::fprintf(out, "const LONG %s[%d][InterpolationPhaseTaps] = {\n", name, Phases);
    for (const auto& phase : table) {
        std::fprintf(out, "    {\n");
        WriteTaps(out, phase, "        ");
        std::fprintf(out, "    },\n");
    }
    std::fprintf(out, "};\n\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        // Exit status 2 means wrong usage, and 1 means the output could not be written.
        return 2;
    }
    const std::string path = argv[1];
    const std::string temporary = path + ".tmp";
    // Writing goes to a .tmp file that is renamed only once it is complete, so a failed run never
    // leaves a partial file under the output name.
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        std::perror(temporary.c_str());
        return 1;
    }
    const coefgen::CoefficientTables tables = coefgen::MakeAllTables();
    std::fprintf(out, "// Generated at build time by tools/coefgen: 193-tap Kaiser-windowed sinc low-pass\n"
                      "// prototypes (beta 8.6), Q30, every table and phase summing to exactly 2^30.\n"
                      "#include \"dsp/rate_converters.h\"\n\n");
    WriteDecimation(out, "Down2Taps", tables.Down2);
    WriteDecimation(out, "Down3Taps", tables.Down3);
    WriteInterpolation<2>(out, "Up2Phases", tables.Up2);
    WriteInterpolation<3>(out, "Up3Phases", tables.Up3);
    // fclose is checked because buffered write errors may only appear at the flush. A failed close
    // skips the rename and leaves the .tmp file behind.
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}
