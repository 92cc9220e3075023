#include "platform/BootTimer.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <system_error>

namespace platform {

BootTimer::BootTimer(std::chrono::nanoseconds length) {
    fd_.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    // A zero value would disarm the timer; the shortest wait is one
    // nanosecond.
    const auto wait = length.count() > 0 ? length.count() : 1;
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
    expiry.it_value.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    if (::timerfd_settime(fd_.get(), 0, &expiry, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

}  // namespace platform
