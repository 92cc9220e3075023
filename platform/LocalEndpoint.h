#pragma once
// What a per-user local endpoint needs of the file system before it binds
// or connects: its private folder made with the right mode from the start,
// and a probe that tells a live listener from a stale socket file.
//
// Stateless and thread-safe. Nothing here follows a symbolic link it is
// asked to create, nor repairs a folder it finds: callers check what exists
// with checkSecurePath and refuse what fails.
#include <sys/types.h>
#include <filesystem>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform {

// Creates the last component of `folder` with `mode` (the process's
// file-creation mask may only take bits away). An existing entry of any kind
// is no error: `created` says whether this call made it.
struct FolderCreation {
    bool created = false;
    std::error_code error;
};
FolderCreation createFolder(const std::filesystem::path& folder, mode_t mode);

// Whether someone listens on the socket file at `path`, asked with a
// non-blocking connect, which on a local socket never waits:
//   live     the connect completed, or the listener's backlog is full
//            (someone is there, only busy)
//   refused  nobody listens (ECONNREFUSED): the file is stale
//   failed   any other error, in `error` (a file name too long for any
//            socket address, no permission)
enum class ListenerProbe { live, refused, failed };
struct ListenerProbeResult {
    ListenerProbe probe = ListenerProbe::failed;
    std::error_code error;
};
ListenerProbeResult probeListener(const std::filesystem::path& path);

// A listening stream socket bound at `path` for one user: the socket file
// is given to owner:group with `mode` before listen, and every accepted
// connection passes its writer's credentials from the first byte on
// (SO_PASSCRED), so a reader can tell who wrote each request. Until the mode
// is set the caller's file-creation mask decides who may connect. On a
// failure nothing stays bound, a file this call made is removed, and
// `error` says why (a path of any length is bound through its folder, see
// SocketAddress: filename_too_long for a file name too long for that);
// `failedStep`, when given, says where: a socket the system could not make
// is a resource problem, a path it could not take one of the set-up.
enum class ListenStep { none, address, socket, bindAndListen };
UniqueFd listenAtSocketFile(const std::filesystem::path& path, uid_t owner, gid_t group, mode_t mode, int backlog,
                            std::error_code& error, ListenStep* failedStep = nullptr);

// The effective user of this process.
uid_t effectiveUser();

}  // namespace platform
