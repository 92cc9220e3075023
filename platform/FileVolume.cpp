/*
 * Answers three separate questions about a path by asking the system each time: its resolved form,
 * whether its file system counts as local, and how much room is left there.
 */
#include "platform/FileVolume.h"

#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

std::optional<std::string> canonicalPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result itself, so it must go back through free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::optional<bool> isLocalVolume(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return std::nullopt;
    // Magic numbers of the remote and user-space file systems.
    constexpr unsigned long remote[] = {
        NFS_SUPER_MAGIC,           SMB_SUPER_MAGIC,         0xFF534D42UL /* CIFS */,
        0xFE534D42UL /* SMB2 */,   0x65735546UL /* FUSE */, CODA_SUPER_MAGIC,
        AFS_SUPER_MAGIC,           0x6B414653UL /* kAFS */, V9FS_MAGIC,
        CEPH_SUPER_MAGIC,          NCP_SUPER_MAGIC,         0x47504653UL /* GPFS */,
        0x0BD00BD0UL /* Lustre */,
    };
    // The width and sign of f_type vary by platform. Masking to 32 bits lets a magic with its top
    // bit set, such as 0xFF534D42, match even after sign extension.
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    for (auto magic : remote) {
        if (type == magic) return false;
    }
    return true;
}

std::optional<std::uint64_t> availableBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace platform
