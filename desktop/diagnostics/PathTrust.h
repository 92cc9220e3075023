#pragma once
// Whether a folder on the way to the product's files can be trusted. The
// product's own folders and files must never be symbolic links; a link among
// their ancestors (a linked HOME, Debian's /var/run -> /run) is accepted only
// where nobody but the user or root could have placed it: the link and the
// folder it sits in belong to root or the effective user, that folder is not
// writable by others (or has the sticky bit, so others cannot replace our
// entries), and so is every folder on the path it resolves to, as OpenSSH
// checks its key files. Reads metadata only; thread-safe; never throws.
#include <filesystem>

namespace pindle {

enum class PathTrust {
    trusted,
    missing,    // a component does not exist (or cannot be examined: ENOENT, ENOTDIR)
    untrusted,  // a link that others could have placed, or a component that is no folder
    failed,     // metadata could not be read for another reason
};

// Examines every component of an absolute path from the root down, without
// following links except trusted ones. Components at or below own_root (an
// ancestor of path, or path itself) must be real folders, never links; an
// empty own_root means the path itself. A relative path is untrusted.
PathTrust trust_folder(const std::filesystem::path& path, const std::filesystem::path& own_root = {});

}  // namespace pindle
