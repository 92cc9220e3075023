#pragma once
// A one-shot timer descriptor on the boot-time clock (CLOCK_BOOTTIME), which
// keeps counting while the machine sleeps: a pause that ends during sleep
// ends at the wake, not a sleep's length later. The descriptor turns
// readable when the time has passed; callers wait on it with their own event
// loop.
//
// Thread safety: a value, one owner. Failure: the constructor raises
// std::system_error when the descriptor cannot be made or armed (out of
// descriptors). A length of zero or less fires at once.
#include <chrono>

#include "platform/UniqueFd.h"

namespace platform {

class BootTimer {
public:
    explicit BootTimer(std::chrono::nanoseconds length);

    int fd() const { return fd_.get(); }
    // Gives the descriptor to a new owner (an event loop's wrapper).
    UniqueFd release() { return std::move(fd_); }

private:
    UniqueFd fd_;
};

}  // namespace platform
