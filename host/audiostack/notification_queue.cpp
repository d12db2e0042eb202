#include "audiostack/notification_queue.h"

#include <algorithm>

namespace cvhost {

void NotificationQueue::Push(const cvsim::acx::PacketCompletion& completion) {
    std::unique_lock lock(mutex_);
    queue_.push_back(completion);
    const uint64_t ticket = ++pushed_;
    ready_.notify_one();
    handled_.wait(lock, [&] { return !HandoffLocked() || handledTicket_ >= ticket; });
}

std::vector<cvsim::acx::PacketCompletion> NotificationQueue::Take(uint64_t* ticket) {
    std::lock_guard lock(mutex_);
    std::vector<cvsim::acx::PacketCompletion> taken(queue_.begin(), queue_.end());
    queue_.clear();
    woken_ = false;
    *ticket = pushed_;
    return taken;
}

void NotificationQueue::MarkHandled(uint64_t ticket) {
    {
        std::lock_guard lock(mutex_);
        handledTicket_ = std::max(handledTicket_, ticket);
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
