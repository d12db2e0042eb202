// The exit codes every corvane command returns; the README lists them for users and scripts.
#pragma once

namespace corvane {

enum ExitCode : int {
    ExitClean = 0,         // everything asked for was done and every stream is complete and clean
    ExitAudioLost = 1,     // audio was lost (or a check failed) beyond what the options allow
    ExitUsage = 2,         // the command line could not be understood
    ExitFileError = 3,     // an input could not be read or an output could not be written
    ExitDriverRefused = 4, // the driver refused a load, a device or a stream (its status is named)
    ExitInterrupted = 130, // stopped by Ctrl-C after finishing the files and the partial report
};

} // namespace corvane
