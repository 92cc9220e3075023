#include "platform/TreeMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform::TreeMove {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

[[noreturn]] void refuse(const std::string& name) {
    errno = ENOTSUP;
    fail("cannot move a device, pipe or socket: " + name);
}

platform::UniqueFd openFolder(int at, const char* name) {
    platform::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(std::string("cannot open the folder ") + name);
    return fd;
}

// An entry opened for reading. Opening never waits (O_NONBLOCK: a FIFO
// opens at once) and never follows a link (ELOOP, then `link` is set); what
// the entry is comes from the open descriptor alone.
struct Opened {
    platform::UniqueFd fd;
    struct stat st {};
    bool link = false;
};

Opened openEntry(int at, const char* name) {
    Opened entry;
    entry.fd.reset(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!entry.fd) {
        if (errno != ELOOP) fail(std::string("cannot open ") + name);
        entry.link = true;
        if (::fstatat(at, name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st.st_mode))
            fail(std::string("cannot read the link ") + name);
        return entry;
    }
    if (::fstat(entry.fd.get(), &entry.st) != 0) fail(std::string("cannot read ") + name);
    if (!S_ISREG(entry.st.st_mode) && !S_ISDIR(entry.st.st_mode)) refuse(name);
    return entry;
}

// Owner before mode: a change of owner clears set-id bits. A mover that is
// not root may only keep its own entries' owners; the others become its own
// and lose their set-id bits.
void keepAttributes(int fd, const struct stat& st, const char* name) {
    mode_t mode = st.st_mode & 07777;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM || ::geteuid() == 0) fail(std::string("cannot set the owner of ") + name);
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(fd, mode) != 0) fail(std::string("cannot set the mode of ") + name);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) fail(std::string("cannot set the times of ") + name);
    if (::fsync(fd) != 0) fail(std::string("cannot flush ") + name);
}

void copyFile(int in, int toAt, const char* name, const struct stat& st) {
    platform::UniqueFd out(::openat(toAt, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(std::string("cannot create ") + name);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(std::string("cannot read ") + name);
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) fail(std::string("cannot write ") + name);
            done += wrote;
        }
    }
    keepAttributes(out.get(), st, name);
}

void copyLink(int fromAt, const char* name, int toAt, const struct stat& st) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(fromAt, name, target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        fail(std::string("cannot read the link ") + name);
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), toAt, name) != 0) fail(std::string("cannot make the link ") + name);
    if (::fchownat(toAt, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && (errno != EPERM || ::geteuid() == 0))
        fail(std::string("cannot set the owner of the link ") + name);
}

void copyFolder(int from, int to);

// Copies the opened entry `name` of the folder `fromAt` into the folder
// `toAt` under `toName`.
void copyEntry(int fromAt, const char* name, const Opened& entry, int toAt, const char* toName) {
    if (entry.link) {
        copyLink(fromAt, name, toAt, entry.st);
    } else if (S_ISDIR(entry.st.st_mode)) {
        if (::mkdirat(toAt, toName, 0700) != 0) fail(std::string("cannot create the folder ") + toName);
        auto copy = openFolder(toAt, toName);
        copyFolder(entry.fd.get(), copy.get());
        keepAttributes(copy.get(), entry.st, toName);
    } else {
        copyFile(entry.fd.get(), toAt, toName, entry.st);
    }
}

// Copies the folder `from` (open) into the new, empty folder `to` (open).
void copyFolder(int from, int to) {
    const int listed = ::dup(from);
    if (listed < 0) fail("cannot list a folder");
    DIR* folder = ::fdopendir(listed);
    if (folder == nullptr) {
        ::close(listed);
        fail("cannot list a folder");
    }
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    ::rewinddir(folder);
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(folder);
        if (item == nullptr) {
            if (errno != 0) fail("cannot list a folder");
            break;
        }
        const char* name = item->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        // What the listing already names as special is refused unopened;
        // the rest is judged again on its open descriptor.
        if (item->d_type == DT_FIFO || item->d_type == DT_CHR || item->d_type == DT_BLK || item->d_type == DT_SOCK)
            refuse(name);
        const Opened entry = openEntry(from, name);
        copyEntry(from, name, entry, to, name);
    }
}

void copyTree(const fs::path& from, const fs::path& to) {
    const auto sourceParent = openFolder(AT_FDCWD, from.parent_path().c_str());
    const auto parent = openFolder(AT_FDCWD, to.parent_path().c_str());
    const std::string sourceName = from.filename().string();
    const std::string name = to.filename().string();
    const Opened entry = openEntry(sourceParent.get(), sourceName.c_str());
    if (entry.link) {
        errno = ENOTSUP;
        fail("cannot move the link " + from.string());
    }
    copyEntry(sourceParent.get(), sourceName.c_str(), entry, parent.get(), name.c_str());
    if (::fsync(parent.get()) != 0) fail("cannot flush " + to.parent_path().string());
}

}  // namespace

fs::path partialCopy(const fs::path& to) { return to.parent_path() / ("." + to.filename().string() + ".moving"); }

fs::path movedSource(const fs::path& from) { return from.parent_path() / ("." + from.filename().string() + ".moved"); }

void removeLeftovers(const fs::path& place) {
    std::error_code ignored;
    fs::remove_all(partialCopy(place), ignored);
    fs::remove_all(movedSource(place), ignored);
}

void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) fail("cannot move " + from.string() + " to " + to.string());
    const fs::path partial = partialCopy(to);
    fs::remove_all(partial);
    try {
        copyTree(from, partial);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        errno = error;
        fail("cannot move " + from.string() + " to " + to.string());
    }
    const auto folder = openFolder(AT_FDCWD, to.parent_path().c_str());
    if (::fsync(folder.get()) != 0) fail("cannot flush " + to.parent_path().string());
    // Only now, with the copy whole in its place, does the source go: first
    // its name, in one rename, so that a crash while it is deleted never
    // leaves a half tree under a name the roll-back trusts.
    const fs::path moved = movedSource(from);
    fs::remove_all(moved);
    if (::rename(from.c_str(), moved.c_str()) != 0) fail("cannot remove the moved " + from.string());
    fs::remove_all(moved);
}

}  // namespace platform::TreeMove
