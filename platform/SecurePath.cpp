#include "platform/SecurePath.h"

#include <sys/stat.h>

namespace platform {

std::string_view toString(PathCheckFailure failure) {
    switch (failure) {
        case PathCheckFailure::missing:
            return "missing";
        case PathCheckFailure::symbolicLink:
            return "symbolicLink";
        case PathCheckFailure::wrongType:
            return "wrongType";
        case PathCheckFailure::wrongOwner:
            return "wrongOwner";
        case PathCheckFailure::wrongMode:
            return "wrongMode";
        case PathCheckFailure::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

namespace {

std::optional<PathCheckFailure> inspect(const std::filesystem::path& path, struct stat& info) {
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? PathCheckFailure::missing : PathCheckFailure::unreadable;
    }
    if (S_ISLNK(info.st_mode)) return PathCheckFailure::symbolicLink;
    return std::nullopt;
}

}  // namespace

std::optional<PathCheckFailure> checkSecurePath(const std::filesystem::path& path, const PathRequirement& requirement) {
    if (!requirement.checkParentsBelow.empty()) {
        // Walk from the given folder down to the path's parent; a link anywhere
        // on the way would let someone else redirect the final name.
        auto base = requirement.checkParentsBelow.lexically_normal();
        auto relative = path.lexically_normal().lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..") return PathCheckFailure::wrongType;
        auto current = base;
        auto parent = relative.parent_path();
        for (const auto& part : parent) {
            current /= part;
            struct stat info {};
            if (auto failure = inspect(current, info)) return failure;
            if (!S_ISDIR(info.st_mode)) return PathCheckFailure::wrongType;
        }
    }
    struct stat info {};
    if (auto failure = inspect(path, info)) return failure;
    bool typeMatches = false;
    switch (requirement.type) {
        case PathType::regularFile:
            typeMatches = S_ISREG(info.st_mode);
            break;
        case PathType::directory:
            typeMatches = S_ISDIR(info.st_mode);
            break;
        case PathType::socket:
            typeMatches = S_ISSOCK(info.st_mode);
            break;
    }
    if (!typeMatches) return PathCheckFailure::wrongType;
    if (requirement.owner && info.st_uid != *requirement.owner) return PathCheckFailure::wrongOwner;
    mode_t permissions = info.st_mode & 07777;
    if ((permissions & ~requirement.allowedMode) != 0) return PathCheckFailure::wrongMode;
    if (requirement.exactMode && permissions != *requirement.exactMode) return PathCheckFailure::wrongMode;
    return std::nullopt;
}

}  // namespace platform
