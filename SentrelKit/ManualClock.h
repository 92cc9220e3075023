#pragma once
// A continuous clock that moves only when a test advances it. A pause
// resumes when advance() carries the clock past its deadline; advance() steps
// from deadline to deadline in order and, after each, runs the io_context's
// ready work, so a pause taken by resumed work inside the span also ends in
// the same call, at its own simulated instant.
//
// Thread safety: one thread (the test's, which also runs the io_context).
// Limits: for tests and the benchmark only; pauses ignore the wall clock.
#include <cstdint>
#include <list>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "SentrelKit/ContinuousClock.h"

namespace SentrelKit {

class ManualClock final : public ContinuousClock {
public:
    explicit ManualClock(asio::io_context& io, time_point start = time_point(std::chrono::hours(1)));

    time_point now() const override { return now_; }
    asio::awaitable<void> sleep(duration length) override;

    // Runs the ready work, then moves the clock forward by length as above.
    void advance(duration length);
    // Runs the work that is ready now without moving the clock.
    void settle();
    // Pauses that have not ended (cancelled ones are gone).
    std::size_t pendingSleeps() const { return waiters_.size(); }

private:
    struct Waiter {
        time_point deadline;
        std::uint64_t order;
        asio::steady_timer* timer;
        bool fired = false;
    };

    asio::io_context& io_;
    time_point now_;
    std::uint64_t nextOrder_ = 0;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace SentrelKit
