// tmfgen: writes the trace message format files of one build into a folder.
//
//   tmfgen BUILD_INDEX FOLDER
#include "tmf_format.h"

#include "builds/build_identity.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tmfgen BUILD_INDEX FOLDER\n");
        return 2;
    }
    int build = std::atoi(argv[1]);
    // The index is range-checked before FileName and Describe use it to index CvBuildIdentities.
    if (build < 0 || build >= CV_BUILD_IDENTITY_COUNT) {
        std::fprintf(stderr, "tmfgen: no build %s\n", argv[1]);
        return 2;
    }
    // Writes one file per trace unit, named by that unit's message GUID; trunc replaces any
    // earlier content.
    for (uint32_t unit = 0; unit < CvTraceUnitCount; ++unit) {
        std::string path = std::string(argv[2]) + "/" + cvtmf::FileName(build, unit);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << cvtmf::Describe(build, unit);
        // Checking the stream after the write catches both a failed open and a failed write; files
        // already written stay in place.
        if (!out) {
            std::fprintf(stderr, "tmfgen: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
