/*
 * Builds sockaddr_un values, choosing between the path as written and a detour through a folder
 * descriptor under /proc. of() copies a path that fits straight in; for a longer one it opens the
 * parent folder and hands over to in(), which keeps its own copy of the descriptor. Both report
 * failure through the error code and an empty optional.
 */
#include "platform/SocketAddress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Leaves one byte for the closing zero: 108 - 1 = 107 on Linux.
constexpr std::size_t capacity = sizeof(sockaddr_un::sun_path) - 1;

bool usable(std::string_view text) { return !text.empty() && text.find('\0') == std::string_view::npos; }

std::string throughDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd) + "/"; }

}  // namespace

std::size_t longestSocketName() {
    // The folder's descriptor may be any number a process holds: leave room
    // for ten digits, the most an int has.
    return capacity - std::string_view("/proc/self/fd//").size() - 10;
}

// An empty folder_ marks the short form, where relative_ holds the whole path.
int SocketAddress::folder() const { return folder_.valid() ? folder_.get() : AT_FDCWD; }

std::optional<SocketAddress> SocketAddress::of(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const std::string& native = path.native();
    // A path that ends in a slash, such as "/run/app/", has no file name and is refused here.
    if (!usable(native) || !path.has_filename()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    if (native.size() <= capacity) {
        SocketAddress made;
        made.address_.sun_family = AF_UNIX;
        // No zero is copied: address_ starts zeroed and the size check leaves the last byte
        // untouched.
        std::memcpy(made.address_.sun_path, native.data(), native.size());
        made.relative_ = native;
        return made;
    }
    const std::string name = path.filename().native();
    // Measured against the longest possible descriptor number, so whether a name is accepted does
    // not depend on the number open() happens to return.
    if (name.size() > longestSocketName()) {
        error = std::make_error_code(std::errc::filename_too_long);
        return std::nullopt;
    }
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        error = {errno, std::system_category()};
        return std::nullopt;
    }
    // in() duplicates the descriptor, so the local one may close on return.
    return in(folder.get(), name, error);
}

std::optional<SocketAddress> SocketAddress::in(int folder, std::string_view name, std::error_code& error) {
    error.clear();
    if (!usable(name) || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    SocketAddress made;
    made.folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!made.folder_) {
        error = {errno, std::system_category()};
        return std::nullopt;
    }
    const std::string text = throughDescriptor(made.folder_.get()) + std::string(name);
    // Here the real number counts: with descriptor 7 the prefix takes 16 bytes, so a name of 91
    // fits, though of() stops at 82.
    if (text.size() > capacity) {
        error = std::make_error_code(std::errc::filename_too_long);
        return std::nullopt;
    }
    made.address_.sun_family = AF_UNIX;
    std::memcpy(made.address_.sun_path, text.data(), text.size());
    made.relative_ = std::string(name);
    return made;
}

std::string socketAddressProblem(const std::filesystem::path& path, const std::error_code& error) {
    if (error == std::errc::filename_too_long) {
        return "the socket's name " + path.filename().string() + " is longer than the " +
               std::to_string(longestSocketName()) + " bytes a socket's name may have (" + path.string() + ")";
    }
    if (error == std::errc::invalid_argument) return "the socket path names no file: \"" + path.string() + "\"";
    // Any other code is reported as a failure to open the parent folder, so pass the path and the
    // code of the same failed of().
    return "the socket's folder cannot be opened: " + error.message() + " (" + path.parent_path().string() + ")";
}

}  // namespace platform
