/*
 * Hands journal records from many threads to one writer, with one mutex guarding the deque and
 * both flags. Producers, close and release change the state under the lock and notify after
 * letting go of it, so a woken writer does not run into a lock still held by its waker.
 */
#include "desktop/diagnostics/runtime/JournalQueue.h"

namespace pindle::runtime {

bool JournalQueue::try_push(JournalItem&& item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || items_.size() >= capacity) return false;
        items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
}

JournalQueue::Taken JournalQueue::take(JournalItem& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        if (!paused_ && !items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return Taken::item;
        }
        // Comes after the item branch, so what was queued before close is still handed out first.
        if (closed_ && items_.empty()) return Taken::closed;
        if (paused_) {
            ready_.wait(lock);
            // Time spent paused does not count: the full wait begins again after each wake-up.
            deadline = std::chrono::steady_clock::now() + wait;
            continue;
        }
        if (ready_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty() && !closed_) {
            return Taken::timedOut;
        }
    }
}

void JournalQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        paused_ = false;
    }
    ready_.notify_all();
}

void JournalQueue::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void JournalQueue::release() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    ready_.notify_all();
}

}  // namespace pindle::runtime
