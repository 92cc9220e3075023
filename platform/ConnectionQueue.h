#pragma once
// A first-come, first-served queue for a bounded number of connections that
// one process opens to a peer which closes any past its share without a
// byte (the helper takes four of one process at once). Every exchange takes
// a place before it connects and holds it until its connection is closed;
// one that finds every place held waits in line rather than fail.
//
// Two ways to wait, in one line: a thread blocks in wait() until a place
// frees or its deadline passes; asynchronous code enqueue()s a function that
// receives the place when it is its turn and may withdraw() while it still
// waits. A freed place goes straight to the first in line, so none is lost
// and none is taken out of turn.
//
// Thread-safe. The function given to enqueue runs on the thread that frees
// the place (or, when one is free, inside enqueue), with no lock held: it
// must not block. Nothing throws but std::bad_alloc. The queue must outlive
// every place it gave (the process-wide ones live for the process).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Deadline.h"

namespace platform {

class ConnectionQueue {
public:
    explicit ConnectionQueue(std::size_t limit);
    ConnectionQueue(const ConnectionQueue&) = delete;
    ConnectionQueue& operator=(const ConnectionQueue&) = delete;

    // One place; dropping it (from any thread) gives it to the next in line.
    using Place = std::shared_ptr<void>;

    // A place, or nothing when the deadline passed first.
    Place wait(Deadline deadline);

    // Gives `granted` a place when it is this waiter's turn; the ticket names
    // the waiter for withdraw.
    using Ticket = std::uint64_t;
    Ticket enqueue(std::function<void(Place)> granted);
    // True when the waiter left the line before its turn; false when its
    // place is given (or being given) to its function already.
    bool withdraw(Ticket ticket);

    std::size_t limit() const { return limit_; }
    // Places held now (for tests).
    std::size_t held() const;

private:
    struct Waiter {
        Ticket ticket;
        std::function<void(Place)> granted;
    };
    void release();
    Place place();

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::size_t held_ = 0;
    Ticket next_ = 0;
    std::deque<Waiter> line_;
};

}  // namespace platform
