#pragma once
// The address that binds or connects a Unix stream socket at a path of any
// length: the one place where the product turns a socket path into a
// sockaddr_un. A sun_path holds 107 bytes and a zero, less than a user's
// folders or a checkout's sandbox make of a path; such a path is reached
// through a descriptor of its folder, opened once (O_PATH|O_DIRECTORY), as
// /proc/self/fd/N/<name>. The kernel resolves that name to the folder the
// descriptor holds, whatever its path names now, so a folder renamed or
// swapped for a link after it was opened (and checked) does not move the
// bind elsewhere. A path that fits is used as it is, and the kernel names
// the bound socket by it.
//
// Failures are error codes, with socketAddressProblem() for the line a log
// shows: invalid_argument for an empty path, a NUL in it or no file name;
// filename_too_long for a file name that does not fit beside the shortest
// folder name (a path that truly cannot be used); the open's errno for a
// folder that cannot be opened (missing, no folder, no permission).
//
// A value holds its folder's descriptor (close-on-exec) while it lives: use
// it to bind or connect and drop it. Not thread-safe as a value; the
// functions are. Needs /proc for a long path only.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform {

class SocketAddress {
public:
    // The address of `path` (absolute or relative to the working folder).
    static std::optional<SocketAddress> of(const std::filesystem::path& path, std::error_code& error);
    // The address of `name` (one component) in the folder open at `folder`,
    // a descriptor the caller opened and checked: always through that
    // descriptor (a copy of it this value holds), so the socket lies in that
    // very folder.
    static std::optional<SocketAddress> in(int folder, std::string_view name, std::error_code& error);

    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t length() const { return sizeof address_; }
    // What sun_path holds, for an interface that takes a name (asio's
    // local endpoint) rather than the address.
    std::string_view name() const { return address_.sun_path; }
    // For the *at calls on the socket file itself (fstatat, fchmodat,
    // unlinkat): the folder's descriptor and the file's name in it, or
    // AT_FDCWD and the whole path when the path fits as it is.
    int folder() const;
    const std::string& relative() const { return relative_; }

private:
    SocketAddress() = default;
    sockaddr_un address_{};
    UniqueFd folder_;
    std::string relative_;
};

// The line that says why `path` cannot be a socket's address.
std::string socketAddressProblem(const std::filesystem::path& path, const std::error_code& error);

// The most bytes a socket's file name may have, whatever its folder.
std::size_t longestSocketName();

}  // namespace platform
