/*
 * Records which file a path names as a kernel handle, and later turns that handle back into the
 * file's present path. The way back goes through three lookups: the mount id gives a mount point
 * in /proc/self/mountinfo, a descriptor on that mount point lets the kernel open the handle, and
 * the opened descriptor's link under /proc/self/fd gives the path. No state is kept between calls.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

static_assert(maximumFileHandleBytes == MAX_HANDLE_SZ);

struct FreeDeleter {
    void operator()(file_handle* handle) const { std::free(handle); }
};
using HandleBuffer = std::unique_ptr<file_handle, FreeDeleter>;

HandleBuffer newHandle() {
    // file_handle ends in an array without a size of its own, so room for the largest handle is
    // allocated behind the header.
    HandleBuffer handle(static_cast<file_handle*>(std::malloc(sizeof(file_handle) + maximumFileHandleBytes)));
    if (!handle) throw std::bad_alloc();
    handle->handle_bytes = maximumFileHandleBytes;
    return handle;
}

// The mount point of a mount id, from this process's mount table, with the
// table's octal escapes ("\040" for a space) decoded.
std::optional<std::string> mountPoint(int mountID) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        int id = 0, parent = 0;
        std::string device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point) || id != mountID) continue;
        std::string decoded;
        for (std::size_t i = 0; i < point.size(); ++i) {
            // A backslash with three more characters is an octal escape: "\040" becomes 32, a
            // space, and i moves on to the last digit.
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(point[i]);
            }
        }
        return decoded;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FileHandle> fileHandle(const std::filesystem::path& item) {
    HandleBuffer handle = newHandle();
    int mountID = 0;
    // On entry handle_bytes is the room available; the kernel replaces it with the length used,
    // which bounds the copy below.
    if (::name_to_handle_at(AT_FDCWD, item.c_str(), handle.get(), &mountID, 0) != 0) return std::nullopt;
    FileHandle result;
    result.mountID = mountID;
    result.type = handle->handle_type;
    result.bytes.assign(handle->f_handle, handle->f_handle + handle->handle_bytes);
    return result;
}

std::optional<std::filesystem::path> currentPath(const FileHandle& fileHandle) {
    // The upper bound keeps the memcpy below inside the buffer that newHandle allocates.
    if (fileHandle.bytes.empty() || fileHandle.bytes.size() > maximumFileHandleBytes) return std::nullopt;
    std::optional<std::string> point;
    try {
        // std::stoi reports a malformed escape as invalid_argument or out_of_range, both of them
        // logic_error.
        point = mountPoint(fileHandle.mountID);
    } catch (const std::logic_error&) {
        return std::nullopt;  // a mount table line this reader does not know
    }
    if (!point) return std::nullopt;
    HandleBuffer handle = newHandle();
    handle->handle_bytes = static_cast<unsigned>(fileHandle.bytes.size());
    handle->handle_type = fileHandle.type;
    std::memcpy(handle->f_handle, fileHandle.bytes.data(), fileHandle.bytes.size());
    UniqueFd mount(::open(point->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mount) return std::nullopt;
    UniqueFd item(::open_by_handle_at(mount.get(), handle.get(), O_PATH | O_CLOEXEC));
    if (!item) return std::nullopt;
    std::error_code error;
    std::filesystem::path current = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(item.get()), error);
    if (error || !current.is_absolute()) return std::nullopt;
    return current;
}

}  // namespace platform
