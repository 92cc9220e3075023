#pragma once
// An exclusive advisory lock on a lock file (flock), held for as long as the
// returned descriptor stays open: the kernel lets it go when the holder
// ends, however it ends, so a killed process never leaves a lock behind.
//
// Stateless and thread-safe. Never blocks: a lock another open file holds
// is `busy` at once. The lock file is created with `mode` when missing and
// is never followed through a symbolic link. Nothing throws except
// std::bad_alloc.
#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform {

enum class FileLockResult { locked, busy, failed };

struct FileLock {
    FileLockResult result = FileLockResult::failed;
    // Open while the lock is held (locked only).
    UniqueFd fd;
    // Why it failed (failed only).
    std::error_code error;
};

FileLock lockExclusively(const std::filesystem::path& path, mode_t mode);

}  // namespace platform
