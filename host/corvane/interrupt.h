// Ctrl-C, SIGTERM and SIGHUP (the terminal closed): the handler only raises a flag; the command's
// own loop sees it, stops the streams and finishes its files and its report, and exits with 130 for
// any of the three. SIGPIPE is ignored, so a closed standard output fails a write instead of
// killing the process with its files half made.
#pragma once

namespace corvane {

void CatchInterrupt();
bool Interrupted();

} // namespace corvane
