#pragma once
// Where a path really leads and what kind of volume holds it.
//
// - canonicalPath: the absolute path with every symbolic link resolved and
//   "." and ".." collapsed (realpath); none when the path does not resolve.
// - isLocalVolume: whether the file system holding the path is on this
//   machine. Network file systems (NFS, SMB/CIFS, AFS, Coda, 9P, Ceph,
//   NCP) and user-space ones (FUSE, which any user may mount and answer
//   for) are not; none when the file system cannot be asked.
// - availableBytes: the bytes an unprivileged writer may still use on the
//   volume holding the path (statvfs f_bavail × f_frsize), the least root
//   can count on without eating the reserve; none when it cannot be asked.
//
// Thread safety: any thread. Never throws.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

std::optional<std::string> canonicalPath(const std::string& path);
std::optional<bool> isLocalVolume(const std::string& path);
std::optional<std::uint64_t> availableBytes(const std::string& path);

}  // namespace platform
