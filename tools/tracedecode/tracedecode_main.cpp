// tracedecode: prints the events of trace files written by a simulated trace session, one line
// each, by name and with named values.
//
//   tracedecode [--strict] FILE...
//
// Exit status: 0 when every file was read; 1 on a file that cannot be read; 2 with --strict when
// an event is unknown or does not have the catalogue's shape.
#include "cv_trace_decode.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool strict = false;
    int files = 0;
    bool unreadable = false;
    bool undecodable = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: tracedecode [--strict] FILE...\n");
            return 0;
        }
        ++files;
        std::string error;
        std::optional<cvsim::trace::TraceFile> file = cvsim::trace::ReadTraceFile(argv[i], &error);
        if (!file) {
            std::fprintf(stderr, "tracedecode: %s\n", error.c_str());
            unreadable = true;
            continue;
        }
        std::printf("== %s: %zu events\n", argv[i], file->Events.size());
        for (const cvsim::trace::TraceEvent& event : file->Events) {
            std::printf("%s\n", cvtrace::FormatEvent(event, file->Frequency).c_str());
            if (!cvtrace::Decode(event).Ok()) {
                undecodable = true;
            }
        }
    }
    if (files == 0) {
        std::fprintf(stderr, "usage: tracedecode [--strict] FILE...\n");
        return 1;
    }
    if (unreadable) {
        return 1;
    }
    return strict && undecodable ? 2 : 0;
}
