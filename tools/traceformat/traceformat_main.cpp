// cv_traceformat: writes the trace format description of one driver build, made from the same
// event catalogue the driver compiles, so that a trace file can be decoded with nothing but the
// file and the description built beside the module.
//
//   cv_traceformat BUILD OUTPUT.json      BUILD is a build name, e.g. CorvaneLineA
//
// The layout is documented in host/report/trace_description.h.
#include "trace_description.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cv_traceformat BUILD OUTPUT.json\n");
        return 1;
    }
    for (const cvreport::BuildFormat& build : cvreport::CatalogueFormats().Builds()) {
        if (build.Build != argv[1]) {
            continue;
        }
        std::ofstream out(argv[2], std::ios::trunc);
        out << cvreport::BuildFormatJson(build).dump(1) << '\n';
        out.close();
        if (!out) {
            std::fprintf(stderr, "cv_traceformat: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "cv_traceformat: no build is called %s\n", argv[1]);
    return 1;
}
