#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "platform/SecurePath.h"
#include "platform/UUID.h"

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

namespace {

// A temporary file left by a writer that was killed before its rename is
// never renamed: it is removed by the next write of the same target. A
// writer holds an exclusive lock on its temporary file from just after it
// creates it until the rename is done, so a temporary file that is still
// locked, or was touched in the last minute (the moment between the create
// and the lock), belongs to a live writer and stays.
constexpr std::chrono::seconds staleTemporaryAge{60};

bool isTemporaryOf(std::string_view name, std::string_view target) {
    // "." target "." UUID ".tmp", exactly as the writer names it.
    constexpr std::size_t uuidLength = 36;
    const std::size_t expected = 1 + target.size() + 1 + uuidLength + 4;
    if (name.size() != expected || !name.starts_with(".") || name.substr(1, target.size()) != target ||
        name[1 + target.size()] != '.' || !name.ends_with(".tmp"))
        return false;
    const auto uuid = name.substr(2 + target.size(), uuidLength);
    // Only the upper-case form this writer produces.
    return UUID::fromString(uuid).has_value() && UUID::fromString(uuid)->toString() == uuid;
}

void removeStaleTemporaries(const std::filesystem::path& folder, const std::string& target) {
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) return;
    FileDescriptor listed(::fcntl(folderFd.get(), F_DUPFD_CLOEXEC, 0));
    if (listed.get() < 0) return;
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr) return;
    listed.release();
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryOf(entry->d_name, target)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    const auto now = std::chrono::system_clock::now();
    for (const auto& name : candidates) {
        FileDescriptor fd(
            ::openat(folderFd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
        if (fd.get() < 0) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        const auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // A time in the future (a clock stepped back) counts as age 0.
        if (modified > now || now - modified < staleTemporaryAge) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Still the file that was judged: a writer may have renamed it away
        // and another may have taken the name since.
        struct stat current {};
        if (::fstatat(folderFd.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
            current.st_dev != info.st_dev || current.st_ino != info.st_ino)
            continue;
        ::unlinkat(folderFd.get(), name.c_str(), 0);
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    removeStaleTemporaries(folder, name);
    auto temporary = folder / ("." + name + "." + UUID::random().toString() + ".tmp");
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) fail("cannot create", temporary);
    // The lock marks the file as a live writer's until the rename; it lives
    // on a second descriptor, so the checked close of the first keeps it.
    FileDescriptor held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (held.get() >= 0) ::flock(held.get(), LOCK_EX | LOCK_NB);
    try {
        // The umask must not widen or narrow what the caller asked for.
        if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of", temporary);
        writeAll(fd.get(), contents, temporary);
        if (::fsync(fd.get()) != 0) fail("cannot flush", temporary);
        if (::close(fd.release()) != 0) fail("cannot close", temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot move into place", target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; a folder that cannot be synced is not an error of the write.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

namespace {

void createFolders(const std::filesystem::path& folder, mode_t mode, bool ancestor) {
    if (folder.empty()) return;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
        // The folder asked for is the product's own and never a link; a
        // linked folder above it (a linked HOME) is followed when nobody
        // else could have placed the link.
        if (S_ISLNK(info.st_mode) && ancestor && folder.is_absolute()) {
            if (auto failure = checkAncestorFolder(folder, ::geteuid()))
                fail("unsafe folder (" + std::string(toString(*failure)) + "):", folder, ENOTDIR);
            return;
        }
        if (!S_ISDIR(info.st_mode)) fail("not a folder:", folder, ENOTDIR);
        return;
    }
    createFolders(folder.parent_path() == folder ? std::filesystem::path() : folder.parent_path(), mode, true);
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create folder", folder);
    // mkdir honours the umask; the caller's mode is what the folder must have.
    if (::chmod(folder.c_str(), mode) != 0) fail("cannot set the mode of", folder);
}

}  // namespace

void createDirectories(const std::filesystem::path& folder, mode_t mode) { createFolders(folder, mode, false); }

namespace {

std::string readOpened(FileDescriptor& fd, const struct stat& info, const std::filesystem::path& file,
                       std::size_t maxBytes) {
    if (!S_ISREG(info.st_mode)) fail("not a regular file:", file, EINVAL);
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) fail("file too large:", file, EFBIG);
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", file);
        }
        if (count == 0) break;
        // The size can grow after fstat: the cap holds for what is read.
        if (contents.size() + static_cast<std::size_t>(count) > maxBytes) fail("file too large:", file, EFBIG);
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

}  // namespace

std::string readFile(const std::filesystem::path& file, std::size_t maxBytes) {
    // O_NONBLOCK only matters to the open: a FIFO would otherwise wait for a
    // writer for good. A regular file reads the same with it.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) fail("cannot open", file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot inspect", file);
    return readOpened(fd, info, file, maxBytes);
}

std::string readFileOwnedBy(const std::filesystem::path& file, std::initializer_list<uid_t> owners,
                            std::size_t maxBytes) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) fail("cannot open", file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot inspect", file);
    if (!S_ISREG(info.st_mode)) fail("not a regular file:", file, EINVAL);
    bool owned = false;
    for (uid_t owner : owners) owned = owned || info.st_uid == owner;
    if (!owned) fail("owned by another user:", file, EPERM);
    return readOpened(fd, info, file, maxBytes);
}

}  // namespace platform
