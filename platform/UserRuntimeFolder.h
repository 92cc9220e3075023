#pragma once
// The user's runtime folder: the one logind makes for each user at login,
// "/run/user/<uid>", owned by that user with mode 0700, on a file system
// that lives as long as the user's sessions. A name in /tmp can be taken
// first by any other user; this folder cannot, so per-user sockets belong in
// it.
//
// It is derived from the user, never from the environment: a process
// started by sudo -u, su, cron or a service manager has no XDG_RUNTIME_DIR
// or another user's, yet must find what the user's session made. The folder
// is trusted only when it is what logind makes: a real folder (no link) of
// `user` with mode exactly 0700, whose ancestors (resolved) only root or the
// user can change, as platform::checkAncestorFolder rules. Anything else is
// as if there were none, so every process of the user comes to the same
// answer whatever it inherited.
//
// runtimeBase() is "/run/user"; in development builds VELKO_RUNTIME_BASE
// names another, so that tests need no logind and a process they start
// looks where they look. Thread-safe (reads the environment only for that
// setting); never throws.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::string_view logindRuntimeBase = "/run/user";

std::filesystem::path runtimeBase();

// `base`/<uid> when it passes the checks above.
std::optional<std::filesystem::path> userRuntimeFolder(uid_t user, const std::filesystem::path& base = runtimeBase());

}  // namespace platform
