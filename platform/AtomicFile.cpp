#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <system_error>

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

void writeFileAtomically(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    auto temporary = folder / ("." + target.filename().string() + "." + UUID::random().toString() + ".tmp");
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) fail("cannot create", temporary);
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

std::string readFile(const std::filesystem::path& file, std::size_t maxBytes) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", file);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot inspect", file);
    if (!S_ISREG(info.st_mode)) fail("not a regular file:", file, EINVAL);
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", file);
        }
        if (count == 0) break;
        if (contents.size() + static_cast<std::size_t>(count) > maxBytes) fail("file too large:", file, EFBIG);
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

}  // namespace platform
