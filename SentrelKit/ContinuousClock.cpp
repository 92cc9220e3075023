#include "SentrelKit/ContinuousClock.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/BootTimer.h"
#include "platform/Clock.h"

namespace SentrelKit {

ContinuousClock::time_point BootTimeClock::now() const {
    static const auto boot = platform::Clock::boot();
    return time_point(boot->now());
}

asio::awaitable<void> BootTimeClock::sleep(duration length) {
    auto executor = co_await asio::this_coro::executor;
    platform::BootTimer expiry(length);
    // The descriptor object owns the timer from here on and closes it on every path.
    asio::posix::stream_descriptor timer(executor, expiry.release().release());
    co_await timer.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

BootTimeClock& BootTimeClock::shared() {
    static BootTimeClock clock;
    return clock;
}

}  // namespace SentrelKit
