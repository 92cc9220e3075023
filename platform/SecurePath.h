#pragma once
// Checks that a file or folder that root owns or reads is what it should be
// before it is used: present, not a symbolic link, of the right type, owned
// by the right user, and with no more permission bits than allowed.
#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

enum class PathType { regularFile, directory, socket };

enum class PathCheckFailure {
    missing,
    symbolicLink,
    wrongType,
    wrongOwner,
    wrongMode,
    unreadable,
};

std::string_view toString(PathCheckFailure failure);

struct PathRequirement {
    PathType type = PathType::regularFile;
    std::optional<uid_t> owner;       // unset: any owner
    mode_t allowedMode = 07777;       // permission bits outside this mask fail
    std::optional<mode_t> exactMode;  // set: the permission bits must equal this
    // Also refuse a symbolic link in any parent folder below this one (empty: no parent check).
    std::filesystem::path checkParentsBelow;
};

// std::nullopt when the path meets the requirement.
std::optional<PathCheckFailure> checkSecurePath(const std::filesystem::path& path, const PathRequirement& requirement);

}  // namespace platform
