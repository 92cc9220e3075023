#pragma once
// Checks that a file or folder that root owns or reads is what it should be
// before it is used: present, not a symbolic link, of the right type, owned
// by the right user, and with no more permission bits than allowed. The
// product's own folders and files are never links; the folders above them
// may be, under the rule of checkAncestorFolder. Stateless and thread-safe;
// a check says nothing of a change made after it returns.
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

// Checks an existing folder above a product's own files, which may be or lie
// under a symbolic link the user or the system made (a linked HOME, Debian's
// /var/run -> /run). The links are resolved; then every folder on the
// resolved path, from "/" down, must be owned by root or by `user` and
// writable by neither its group nor others, as OpenSSH checks the folders of
// its key files. A root-owned folder with the sticky bit (/tmp) passes too:
// nobody else can rename or replace what lies in it, and the folders below it
// must still be the user's. Only someone who may already change these folders
// can have placed a link among them. Fails with missing (nothing there),
// wrongType (no folder), wrongOwner, wrongMode or unreadable.
std::optional<PathCheckFailure> checkAncestorFolder(const std::filesystem::path& folder, uid_t user);

// Makes a product's own existing folder private: it must be a folder, not a
// symbolic link, and owned by the calling process's user; group and others
// lose every permission bit (the mode becomes 0700). Throws std::system_error otherwise.
void makeFolderPrivate(const std::filesystem::path& folder);

}  // namespace platform
