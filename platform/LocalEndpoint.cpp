#include "platform/LocalEndpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

UniqueFd listenAtSocketFile(const std::filesystem::path& path, uid_t owner, gid_t group, mode_t mode, int backlog,
                            std::error_code& error, ListenStep* failedStep) {
    error.clear();
    ListenStep ignored = ListenStep::none;
    ListenStep& step = failedStep ? *failedStep : ignored;
    step = ListenStep::none;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.empty() || native.size() + 1 > sizeof address.sun_path || native.find('\0') != std::string::npos) {
        error = std::make_error_code(std::errc::filename_too_long);
        step = ListenStep::address;
        return {};
    }
    std::memcpy(address.sun_path, native.data(), native.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = lastError();
        step = ListenStep::socket;
        return {};
    }
    step = ListenStep::bindAndListen;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = lastError();
        return {};
    }
    if (::chown(native.c_str(), owner, group) != 0 || ::chmod(native.c_str(), mode) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        error = lastError();
        fd.reset();
        ::unlink(native.c_str());
        return {};
    }
    step = ListenStep::none;
    return fd;
}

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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.empty() || native.size() + 1 > sizeof address.sun_path || native.find('\0') != std::string::npos) {
        result.error = std::make_error_code(std::errc::filename_too_long);
        return result;
    }
    std::memcpy(address.sun_path, native.data(), native.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        result.error = lastError();
        return result;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        result.probe = ListenerProbe::live;
        return result;
    }
    int error = errno;
    // A full backlog (EAGAIN) is someone who is there, only busy.
    if (error == EAGAIN || error == EINPROGRESS) {
        result.probe = ListenerProbe::live;
        return result;
    }
    if (error == ECONNREFUSED) {
        result.probe = ListenerProbe::refused;
        return result;
    }
    result.error = {error, std::system_category()};
    return result;
}

uid_t effectiveUser() { return ::geteuid(); }

}  // namespace platform
