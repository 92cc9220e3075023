/*
 * Moves a file or tree by one rename, or else by a copy that takes the destination's name only
 * once it is complete. The copy descends through open folder descriptors, so entries are looked up
 * relative to a folder already held. Each file and folder is flushed after its contents are in,
 * children before parents. A failure surfaces as an exception built from errno, and move then
 * removes the partial copy.
 */
#include "SentrelKit/MacUpdateMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace SentrelKit::MacUpdateMove {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// O_NOFOLLOW guards only the last component: a link there fails the open, while links earlier in a
// path are still followed.
platform::UniqueFd openFolder(int at, const char* name) {
    platform::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(std::string("cannot open the folder ") + name);
    return fd;
}

// Owner before mode: a change of owner clears set-id bits.
void keepAttributes(int fd, const struct stat& st, const char* name) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) fail(std::string("cannot set the owner of ") + name);
    // The mask drops the file type and keeps permission, set-id and sticky bits: 0100755 becomes
    // 0755.
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(std::string("cannot set the mode of ") + name);
    // Times come after the contents, because writing a file or adding entries to a folder changes
    // its modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) fail(std::string("cannot set the times of ") + name);
    if (::fsync(fd) != 0) fail(std::string("cannot flush ") + name);
}

void copyFile(int fromAt, const char* name, int toAt, const char* toName, const struct stat& st) {
    platform::UniqueFd in(::openat(fromAt, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) fail(std::string("cannot open ") + name);
    // O_EXCL makes an existing name an error instead of overwriting it, and 0600 keeps the data
    // private until keepAttributes sets the final owner and mode.
    platform::UniqueFd out(::openat(toAt, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(std::string("cannot create ") + name);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(std::string("cannot read ") + name);
        if (got == 0) break;
        // A write may take less than it was given: of 65,536 bytes read, 40,000 may go first, and
        // the next pass sends the other 25,536.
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
    // One spare byte reveals truncation, which readlinkat does not report: a 12-byte target gets
    // 13 bytes, and an answer filling all 13 means the link grew. A reported size of 0 gets 1,024.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 1023) + 1, '\0');
    const ssize_t length = ::readlinkat(fromAt, name, target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        fail(std::string("cannot read the link ") + name);
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), toAt, name) != 0) fail(std::string("cannot make the link ") + name);
    if (::fchownat(toAt, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        fail(std::string("cannot set the owner of the link ") + name);
}

// Copies the folder `from` (open) into the new, empty folder `to` (open).
void copyFolder(int from, int to) {
    // closedir closes the descriptor it was given, and `from` is still needed for the lookups
    // below. The duplicate shares its read position, hence the rewind.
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
        // readdir returns null both at the end and on an error; only a changed errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) fail("cannot list a folder");
            break;
        }
        const char* name = entry->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        struct stat st {};
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail(std::string("cannot read ") + name);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name, 0700) != 0) fail(std::string("cannot create the folder ") + name);
            auto source = openFolder(from, name);
            auto copy = openFolder(to, name);
            // Each level of nesting holds three descriptors open until its subtree is done: the
            // source, the copy and the listing.
            copyFolder(source.get(), copy.get());
            keepAttributes(copy.get(), st, name);
        } else if (S_ISREG(st.st_mode)) {
            copyFile(from, name, to, name, st);
        } else if (S_ISLNK(st.st_mode)) {
            copyLink(from, name, to, st);
        } else {
            // No system call failed here, so the code that fail reads is set by hand.
            errno = ENOTSUP;
            fail(std::string("cannot move a device, pipe or socket: ") + name);
        }
    }
}

// Handles the top entry, whose name changes to that of `to`; names below it stay the same. A link
// is refused here, though links inside the tree are copied.
void copyTree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail("cannot read " + from.string());
    const auto parent = openFolder(AT_FDCWD, to.parent_path().c_str());
    const std::string name = to.filename().string();
    if (S_ISDIR(st.st_mode)) {
        const auto source = openFolder(AT_FDCWD, from.c_str());
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) fail("cannot create " + to.string());
        const auto copy = openFolder(parent.get(), name.c_str());
        copyFolder(source.get(), copy.get());
        keepAttributes(copy.get(), st, name.c_str());
    } else if (S_ISREG(st.st_mode)) {
        const auto sourceParent = openFolder(AT_FDCWD, from.parent_path().c_str());
        copyFile(sourceParent.get(), from.filename().c_str(), parent.get(), name.c_str(), st);
    } else {
        errno = ENOTSUP;
        fail("cannot move " + from.string());
    }
    if (::fsync(parent.get()) != 0) fail("cannot flush " + to.parent_path().string());
}

}  // namespace

// Being in the same folder as `to` lets the final rename stay on one file system:
// "/Applications/VelkoVPN.app" gives "/Applications/.VelkoVPN.app.moving". A path ending in a
// slash has no filename to build on.
fs::path partialCopy(const fs::path& to) { return to.parent_path() / ("." + to.filename().string() + ".moving"); }

fs::path movedSource(const fs::path& from) { return from.parent_path() / ("." + from.filename().string() + ".moved"); }

// A crashed move can leave the partial copy beside its destination and the set-aside source beside
// its origin, so clearing both takes a call for each place.
void removeLeftovers(const fs::path& place) {
    std::error_code ignored;
    fs::remove_all(partialCopy(place), ignored);
    fs::remove_all(movedSource(place), ignored);
}

void move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) fail("cannot move " + from.string() + " to " + to.string());
    const fs::path partial = partialCopy(to);
    // Remains of an earlier attempt would make the exclusive creation in copyTree fail. If they
    // cannot be removed, this throws before anything is copied.
    fs::remove_all(partial);
    try {
        copyTree(from, partial);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        // remove_all makes system calls that can overwrite errno, so the rename's code is kept for
        // fail.
        const int error = errno;
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        errno = error;
        fail("cannot move " + from.string() + " to " + to.string());
    }
    // Flushing the folder records the new name on disk before the source loses its own.
    const auto folder = openFolder(AT_FDCWD, to.parent_path().c_str());
    if (::fsync(folder.get()) != 0) fail("cannot flush " + to.parent_path().string());
    // Only now, with the copy whole in its place, does the source go: first
    // its name, in one rename, so that a crash while it is deleted never
    // leaves a half tree under a name the roll-back trusts.
    const fs::path moved = movedSource(from);
    // A non-empty folder left under this name would make the next rename fail.
    fs::remove_all(moved);
    if (::rename(from.c_str(), moved.c_str()) != 0) fail("cannot remove the moved " + from.string());
    fs::remove_all(moved);
}

}  // namespace SentrelKit::MacUpdateMove
