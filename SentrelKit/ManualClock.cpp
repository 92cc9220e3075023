/*
 * Gives coroutines a clock that moves only through advance. Each sleep registers a deadline and
 * waits on a timer set to the end of time; advance wakes due sleepers by cancelling their timers,
 * and polls the io_context after each so the resumed code can sleep again.
 */
#include "SentrelKit/ManualClock.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace SentrelKit {

ManualClock::ManualClock(asio::io_context& io, time_point start) : io_(io), now_(start) {}

asio::awaitable<void> ManualClock::sleep(duration length) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    // A negative length counts as 0, and even then the sleeper waits for an advance.
    auto waiter = std::make_shared<Waiter>(Waiter{now_ + std::max(length, duration(0)), nextOrder_++, &timer});
    waiters_.push_back(waiter);
    // Also when the frame is destroyed unresumed (its io_context went away).
    struct Unregister {
        std::list<std::shared_ptr<Waiter>>& list;
        std::shared_ptr<Waiter> waiter;
        ~Unregister() { list.remove(waiter); }
    } unregister{waiters_, waiter};
    asio::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // Cancelling always ends the wait with an error, so `fired` separates a due wake-up from an
    // outside cancellation.
    if (!waiter->fired) throw asio::system_error(error ? error : asio::error::operation_aborted);
}

void ManualClock::settle() {
    io_.restart();
    io_.poll();
}

void ManualClock::advance(duration length) {
    settle();
    const time_point target = now_ + length;
    for (;;) {
        std::shared_ptr<Waiter> next;
        for (const auto& waiter : waiters_) {
            if (waiter->fired || waiter->deadline > target) continue;
            if (!next || waiter->deadline < next->deadline ||
                (waiter->deadline == next->deadline && waiter->order < next->order)) {
                next = waiter;
            }
        }
        if (!next) break;
        // With a loop sleeping 4, advancing 10 from 0 wakes it at 4 and 8; its next deadline, 12,
        // stays pending.
        now_ = std::max(now_, next->deadline);
        next->fired = true;
        next->timer->cancel();
        settle();
    }
    now_ = target;
    settle();
}

}  // namespace SentrelKit
