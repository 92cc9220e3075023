/*
 * Takes an flock on a lock file without waiting and hands the open descriptor, which is the lock,
 * to the caller.
 */
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>

namespace platform {

FileLock lockExclusively(const std::filesystem::path& path, mode_t mode) {
    FileLock lock;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        lock.error = {errno, std::system_category()};
        return lock;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            lock.result = FileLockResult::busy;
        } else {
            lock.error = {errno, std::system_category()};
        }
        return lock;
    }
    lock.result = FileLockResult::locked;
    // Only success moves the descriptor out; after busy or an error, fd closes the file on return.
    lock.fd = std::move(fd);
    return lock;
}

}  // namespace platform
