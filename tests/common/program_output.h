// Runs a shell command line as a test's child process and collects what it writes to standard
// output and its exit status (-1 when it did not exit normally or could not start).
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testcommon {

struct ProgramOutput {
    int Status = -1;
    std::string Out;
};

inline ProgramOutput RunCommandLine(const std::string& commandLine) {
    ProgramOutput run;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        run.Out.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace testcommon
