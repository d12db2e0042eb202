// Ctrl-C: the handler only raises a flag; the command's own loop sees it, stops the streams and
// finishes its files and its report.
#pragma once

namespace corvane {

void CatchInterrupt();
bool Interrupted();

} // namespace corvane
