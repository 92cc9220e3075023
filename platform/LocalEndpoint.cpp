/*
 * Creates and probes Unix stream sockets that are bound to files. Listening goes through fixed
 * stages: resolve the address, make the socket, bind it, set the file's owner and mode, and listen
 * last. Probing connects without blocking and sorts the outcome by errno. Errors come back as
 * error codes, and no state is kept between calls.
 */
#include "platform/LocalEndpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/SocketAddress.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

// Call it directly after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

UniqueFd listenAtSocketFile(const std::filesystem::path& path, uid_t owner, gid_t group, mode_t mode, int backlog,
                            std::error_code& error, ListenStep* failedStep) {
    error.clear();
    ListenStep ignored = ListenStep::none;
    ListenStep& step = failedStep ? *failedStep : ignored;
    step = ListenStep::none;
    auto address = SocketAddress::of(path, error);
    if (!address) {
        step = ListenStep::address;
        return {};
    }
    const int folder = address->folder();
    const char* file = address->relative().c_str();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = lastError();
        step = ListenStep::socket;
        return {};
    }
    // Set ahead of the calls so that both failure returns below report this step; success resets
    // it.
    step = ListenStep::bindAndListen;
    // Fails if the file already exists. That file is left alone, since this call did not make it.
    if (::bind(fd.get(), address->address(), address->length()) != 0) {
        error = lastError();
        return {};
    }
    // Until listen runs, connects are refused, so nobody gets in before owner and mode are set.
    if (::fchownat(folder, file, owner, group, AT_SYMLINK_NOFOLLOW) != 0 || ::fchmodat(folder, file, mode, 0) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        error = lastError();
        fd.reset();
        ::unlinkat(folder, file, 0);
        return {};
    }
    step = ListenStep::none;
    return fd;
}

// Only the last component is made, so a missing parent is reported as an error.
FolderCreation createFolder(const std::filesystem::path& folder, mode_t mode) {
    FolderCreation result;
    if (::mkdir(folder.c_str(), mode) == 0) {
        result.created = true;
    } else if (errno != EEXIST) {
        result.error = lastError();
    }
    return result;
}

ListenerProbeResult probeListener(const std::filesystem::path& path) {
    ListenerProbeResult result;
    // The result starts as `failed`, so early returns need to fill in just the error.
    auto address = SocketAddress::of(path, result.error);
    if (!address) return result;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        result.error = lastError();
        return result;
    }
    if (::connect(fd.get(), address->address(), address->length()) == 0) {
        result.probe = ListenerProbe::live;
        return result;
    }
    int error = errno;
    // A full backlog (EAGAIN) is someone who is there, only busy.
    if (error == EAGAIN || error == EINPROGRESS) {
        result.probe = ListenerProbe::live;
        return result;
    }
    // The file exists but has no listener. A missing file gives ENOENT instead and ends as
    // `failed` below.
    if (error == ECONNREFUSED) {
        result.probe = ListenerProbe::refused;
        return result;
    }
    result.error = {error, std::system_category()};
    return result;
}

uid_t effectiveUser() { return ::geteuid(); }

}  // namespace platform
