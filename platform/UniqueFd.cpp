#include "platform/UniqueFd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried: a retry could close a descriptor another thread just got.
    if (old >= 0 && old != fd) ::close(old);
}

bool UniqueFd::closeChecked() noexcept {
    int old = release();
    return old < 0 || ::close(old) == 0;
}

}  // namespace platform
