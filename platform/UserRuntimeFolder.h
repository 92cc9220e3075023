#pragma once
// The user's runtime folder: $XDG_RUNTIME_DIR, which logind makes for each
// user at login, owned by that user with mode 0700, on a file system that
// lives as long as the user's sessions. A name in /tmp can be taken first by
// any other user; this folder cannot, so per-user sockets belong in it.
//
// The variable is trusted only when it holds what logind would have made:
// an absolute path of an existing folder owned by `user` with nothing for
// group or others, whose ancestors (resolved) only root or the user can
// change, as platform::checkAncestorFolder rules. Anything else is as if it
// were unset, so every process of the user that sees the same environment
// comes to the same answer. Reads the environment on each call (getenv:
// safe while nothing in the process changes it); never throws.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace platform {

std::optional<std::filesystem::path> userRuntimeFolder(uid_t user);

}  // namespace platform
