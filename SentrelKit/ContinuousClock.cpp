#include "SentrelKit/ContinuousClock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace SentrelKit {

ContinuousClock::time_point BootTimeClock::now() const {
    timespec value{};
    ::clock_gettime(CLOCK_BOOTTIME, &value);
    return time_point(std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec));
}

asio::awaitable<void> BootTimeClock::sleep(duration length) {
    auto executor = co_await asio::this_coro::executor;
    int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    // The descriptor object owns fd from here on and closes it on every path.
    asio::posix::stream_descriptor timer(executor, fd);
    auto deadline = now().time_since_epoch() + std::max(length, duration(1));
    itimerspec expiry{};
    expiry.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    expiry.it_value.tv_nsec = (deadline % std::chrono::seconds(1)).count();
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
    co_await timer.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

BootTimeClock& BootTimeClock::shared() {
    static BootTimeClock clock;
    return clock;
}

}  // namespace SentrelKit
