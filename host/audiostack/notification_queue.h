// The packet-complete notifications of one stream on their way from the driver to the client.
#pragma once

#include <cvsim/acx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace cvhost {

// Packet-complete notifications of one stream. Shared with the listener, which may still run once
// after the client is gone.
//
// Hand-off: the platform's audio engine thread runs at real-time priority, so it has handled a
// notification before the next packet completes. A simulated client thread on a busy machine may
// not be scheduled for tens of milliseconds; to model the real-time thread, while hand-off is on
// (a client thread is attached and the client has not begun to stop) the driver's notification
// waits until the client thread has handled it. Off, a notification only wakes the thread.
class NotificationQueue {
public:
    void Push(const cvsim::acx::PacketCompletion& completion);
    // Replaces *completions with every queued notification (its capacity is kept, so a caller
    // that keeps the vector allocates nothing); MarkHandled(ticket) afterwards releases their
    // senders. With hand-off off no sender waits for them, and they count as handled at once.
    void Take(std::vector<cvsim::acx::PacketCompletion>* completions, uint64_t* ticket);
    // Nothing was pushed since the last Take and no Wake is pending, without taking the lock; a
    // push racing with the call may or may not be seen.
    bool NothingToTake() const;
    void MarkHandled(uint64_t ticket);
    // Real time: waits until a notification is queued, Wake() is called or the deadline passes.
    void WaitUntil(std::chrono::steady_clock::time_point deadline);
    void Wake();
    // The engine attaches the client's thread; the client stops hand-off before it stops the
    // stream (which waits for the tick that may be waiting here).
    void SetThreadAttached(bool attached);
    void SetClientActive(bool active);

private:
    bool HandoffLocked() const { return threadAttached_ && clientActive_; }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable handled_;
    std::deque<cvsim::acx::PacketCompletion> queue_;
    // Written under mutex_ and also read without it: a client services its queue after every timer
    // firing, and most of those times nothing came, which the counts tell without taking the lock.
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> taken_{0};         // pushed_ as of the last Take that found anything
    std::atomic<uint64_t> handledTicket_{0}; // only grows
    std::atomic<bool> woken_{false};
    bool threadAttached_ = false;
    bool clientActive_ = false;
};

} // namespace cvhost
