#include "audiostack/notification_queue.h"

#include <algorithm>

namespace cvhost {

void NotificationQueue::Push(const cvsim::acx::PacketCompletion& completion) {
    std::unique_lock lock(mutex_);
    queue_.push_back(completion);
    const uint64_t ticket = pushed_.fetch_add(1, std::memory_order_release) + 1;
    ready_.notify_one();
    handled_.wait(lock, [&] { return !HandoffLocked() || handledTicket_ >= ticket; });
}

bool NotificationQueue::NothingToTake() const {
    return pushed_.load(std::memory_order_acquire) == taken_.load(std::memory_order_relaxed) &&
           !woken_.load(std::memory_order_relaxed);
}

void NotificationQueue::Take(std::vector<cvsim::acx::PacketCompletion>* completions, uint64_t* ticket) {
    completions->clear();
    // Nothing pushed since the last take and no wake to clear: the locked path would find the queue
    // empty and leave everything as it is. A push racing with this check is taken next time, as
    // it would be had it come just after the lock.
    if (NothingToTake()) {
        *ticket = taken_.load(std::memory_order_relaxed);
        return;
    }
    std::lock_guard lock(mutex_);
    completions->assign(queue_.begin(), queue_.end());
    queue_.clear();
    woken_ = false;
    *ticket = pushed_.load(std::memory_order_relaxed);
    taken_.store(*ticket, std::memory_order_relaxed);
    if (!HandoffLocked()) {
        // No sender of these waits: each pushed with hand-off off, or was woken by the change that
        // turned it off and found it off. Handled now, MarkHandled needs neither the lock nor a
        // wake (virtual time never hands off).
        handledTicket_.store(std::max(handledTicket_.load(std::memory_order_relaxed), *ticket),
                             std::memory_order_release);
    }
}

void NotificationQueue::MarkHandled(uint64_t ticket) {
    // A ticket already handled changes nothing a sender waits for.
    if (ticket <= handledTicket_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        handledTicket_.store(std::max(handledTicket_.load(std::memory_order_relaxed), ticket),
                             std::memory_order_release);
    }
    handled_.notify_all();
}

void NotificationQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !queue_.empty() || woken_; });
}

void NotificationQueue::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    ready_.notify_one();
}

void NotificationQueue::SetThreadAttached(bool attached) {
    {
        std::lock_guard lock(mutex_);
        threadAttached_ = attached;
    }
    handled_.notify_all();
}

void NotificationQueue::SetClientActive(bool active) {
    {
        std::lock_guard lock(mutex_);
        clientActive_ = active;
    }
    handled_.notify_all();
}

} // namespace cvhost
