#pragma once
// The kernel's own handle of a file or folder (name_to_handle_at): it names
// the item within its file system whatever its path, so an item that was
// renamed or moved within that file system is found again.
//
// Stateless and thread-safe. Making a handle needs no privilege; opening one
// (open_by_handle_at) needs CAP_DAC_READ_SEARCH, so an unprivileged process
// gets nothing back and falls back to what else it recorded. Failures give
// nothing; nothing throws except std::bad_alloc. A handle holds at most
// maximumFileHandleBytes bytes; a longer one is refused unopened.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

inline constexpr std::size_t maximumFileHandleBytes = 128;

struct FileHandle {
    int mountID = 0;  // the mount the item lay on, as this process's mount table numbers it
    int type = 0;     // the file system's kind of handle
    std::vector<std::uint8_t> bytes;
};

// The item's handle, without following a final symbolic link. Nothing when
// the item is missing or its file system gives none.
std::optional<FileHandle> fileHandle(const std::filesystem::path& item);

// Where the item of a handle lies now: the mount's path and the item's place
// in it, as the kernel reports the opened item. Nothing when the mount is
// gone, the item is gone, or the handle may not be opened. Never mounts
// anything.
std::optional<std::filesystem::path> currentPath(const FileHandle& handle);

}  // namespace platform
