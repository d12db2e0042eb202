#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace corvane {

namespace {

// Lock-free, so that setting it is safe inside a signal handler.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    interrupted.store(true, std::memory_order_relaxed);
}

} // namespace

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Ctrl-C, a kill and a closed terminal all mean "stop now, keep what was done".
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A reader of standard output that went away is a failed write, reported as such.
    std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
    return interrupted.load(std::memory_order_relaxed);
}

} // namespace corvane
