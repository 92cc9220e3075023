/*
 * Hands out at most limit_ places, each a shared_ptr whose deleter calls release, so dropping its
 * last copy returns the place. enqueue grants at once while a place is free and nobody waits, and
 * otherwise lines the function up; release passes the place to the front waiter or lowers held_.
 * wait is built on enqueue and withdraw. lock_ guards held_, next_ and line_.
 */
#include "platform/ConnectionQueue.h"

#include <algorithm>
#include <condition_variable>

namespace platform {

// A limit of 0 becomes 1, since otherwise no waiter could ever get a place.
ConnectionQueue::ConnectionQueue(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

ConnectionQueue::Place ConnectionQueue::place() {
    // The pointer owns nothing; being non-null, it is also what wait tests for.
    return Place(static_cast<void*>(this), [](void* queue) { static_cast<ConnectionQueue*>(queue)->release(); });
}

void ConnectionQueue::release() {
    std::function<void(Place)> next;
    {
        std::lock_guard guard(lock_);
        if (line_.empty()) {
            --held_;
            return;
        }
        // The place passes on as it is: the count of held places stays.
        next = std::move(line_.front().granted);
        line_.pop_front();
    }
    // Called after lock_ is let go: next may drop its place at once, which enters release again.
    next(place());
}

ConnectionQueue::Ticket ConnectionQueue::enqueue(std::function<void(Place)> granted) {
    Ticket ticket = 0;
    {
        std::lock_guard guard(lock_);
        ticket = ++next_;
        if (held_ >= limit_ || !line_.empty()) {
            line_.push_back({ticket, std::move(granted)});
            return ticket;
        }
        ++held_;
    }
    granted(place());
    return ticket;
}

bool ConnectionQueue::withdraw(Ticket ticket) {
    std::lock_guard guard(lock_);
    auto found =
        std::find_if(line_.begin(), line_.end(), [&](const Waiter& waiter) { return waiter.ticket == ticket; });
    if (found == line_.end()) return false;
    line_.erase(found);
    return true;
}

ConnectionQueue::Place ConnectionQueue::wait(Deadline deadline) {
    struct Handoff {
        std::mutex lock;
        std::condition_variable given;
        Place place;
    };
    // Shared with the function, which may still be unlocking the mutex when wait returns.
    auto handoff = std::make_shared<Handoff>();
    const Ticket ticket = enqueue([handoff](Place place) {
        std::lock_guard guard(handoff->lock);
        handoff->place = std::move(place);
        handoff->given.notify_one();
    });
    std::unique_lock guard(handoff->lock);
    if (handoff->given.wait_until(guard, deadline.point(), [&] { return handoff->place != nullptr; }))
        return std::move(handoff->place);
    guard.unlock();
    if (withdraw(ticket)) return nullptr;
    // Given while the deadline passed: it is on its way, and it is ours.
    guard.lock();
    handoff->given.wait(guard, [&] { return handoff->place != nullptr; });
    return std::move(handoff->place);
}

std::size_t ConnectionQueue::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

}  // namespace platform
