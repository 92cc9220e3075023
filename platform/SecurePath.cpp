/*
 * Checks paths for type, owner and permission bits, and brings a folder to mode 0700. Both checks
 * read each name through inspect() and return the first failure they meet, or nullopt when
 * everything passes. checkSecurePath reports a link as a failure, while checkAncestorFolder
 * resolves links first and judges the real folders. makeFolderPrivate changes the folder itself
 * and reports failure by throwing std::system_error.
 */
#include "platform/SecurePath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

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
    // Reached only by a value outside the enumerators above.
    return "unreadable";
}

namespace {

// Uses lstat, so a link is seen itself and not its target. Callers may read `info` only after
// nullopt. ENOTDIR counts as missing, since nothing can exist below a non-folder.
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
        // Purely textual: base /a and path /a/b/c give b/c, so the loop inspects /a/b and the
        // final check takes c. A path outside the base, such as /x, gives ../x and is refused; an
        // empty result means the two cannot be related.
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
    // Any bit outside the allowed set fails, the setuid, setgid and sticky bits included: 0775
    // against an allowed 0755 leaves 0020. Fewer bits, such as 0700, pass unless exactMode is set.
    if ((permissions & ~requirement.allowedMode) != 0) return PathCheckFailure::wrongMode;
    if (requirement.exactMode && permissions != *requirement.exactMode) return PathCheckFailure::wrongMode;
    return std::nullopt;
}

std::optional<PathCheckFailure> checkAncestorFolder(const std::filesystem::path& folder, uid_t user) {
    if (folder.empty() || !folder.is_absolute()) return PathCheckFailure::wrongType;
    // realpath allocates the buffer with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr), ::free);
    if (!resolved)
        return errno == ENOENT || errno == ENOTDIR ? PathCheckFailure::missing : PathCheckFailure::unreadable;
    // The resolved path holds no link any more; each folder on it, from the
    // root down, decides who could have placed one above the product's files.
    std::filesystem::path current("/");
    const std::filesystem::path target(resolved.get());
    auto part = target.begin();
    // For /home/u this inspects /, /home and /home/u, the folder itself included.
    for (;;) {
        struct stat info {};
        if (auto failure = inspect(current, info)) return failure;
        if (!S_ISDIR(info.st_mode)) return PathCheckFailure::wrongType;
        if (info.st_uid != 0 && info.st_uid != user) return PathCheckFailure::wrongOwner;
        bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // In a sticky folder, users can rename or remove only their own entries, so a root-owned
        // 1777 folder passes. The same mode on a folder owned by `user` fails.
        bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
        if (othersMayWrite && !rootSticky) return PathCheckFailure::wrongMode;
        ++part;  // the first part is the root itself
        if (part == target.end()) return std::nullopt;
        if (part->empty()) return std::nullopt;
        current /= *part;
    }
}

void makeFolderPrivate(const std::filesystem::path& folder) {
    auto failure = [&](int error, const char* what) {
        return std::system_error(error, std::generic_category(), std::string(what) + " " + folder.string());
    };
    // O_NOFOLLOW makes the open fail when the last name is a link. The owner check and the mode
    // change then act on this one descriptor, so both concern the same folder even if the name is
    // replaced meanwhile.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw failure(errno, "cannot open the folder");
    struct stat info {};
    // Keeps the error past close(), which may overwrite errno, so the descriptor is closed before
    // anything is thrown.
    int error = 0;
    // Ownership is tested before the mode, so even root does not alter another user's folder. A
    // folder already at 0700 is left untouched.
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (info.st_uid != ::geteuid())
        error = EPERM;
    else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = errno;
    ::close(fd);
    if (error == EPERM) throw failure(error, "the folder belongs to another user:");
    if (error != 0) throw failure(error, "cannot make the folder private:");
}

}  // namespace platform
