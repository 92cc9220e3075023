#include "platform/UserRuntimeFolder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/SecurePath.h"

namespace platform {

std::optional<std::filesystem::path> userRuntimeFolder(uid_t user) {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return std::nullopt;
    const std::filesystem::path folder = std::filesystem::path(value).lexically_normal();
    if (checkAncestorFolder(folder, user)) return std::nullopt;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
        (info.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

}  // namespace platform
