/*
 * Recognises log file names and opens and reads single files within limits. open checks the path,
 * its folder and then the open descriptor before it hands out a ReadOnlyFile, whose reads use that
 * descriptor and never the path again. The name checks work on text alone, so a caller can filter
 * a listing before opening anything.
 */
#include "desktop/diagnostics/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "desktop/diagnostics/PathTrust.h"
#include "desktop/diagnostics/Uuid.h"

namespace pindle::logs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefixes[] = {"vpnlog-", "run-", "incident-"};

// The name without its prefix and ".jsonl" when both are there.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view name) {
    constexpr std::string_view suffix = ".jsonl";
    for (auto prefix : prefixes) {
        // The length test keeps prefix and suffix from overlapping and the subtraction below from
        // wrapping; "run-.jsonl" passes with an empty stem.
        if (name.starts_with(prefix) && name.size() >= prefix.size() + suffix.size() && name.ends_with(suffix)) {
            return std::pair{prefix, name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())};
        }
    }
    return std::nullopt;
}

OpenError kind_of(int error) {
    if (error == ENOENT || error == ENOTDIR) return OpenError::notFound;
    // ELOOP is what O_NOFOLLOW reports for a link, so it reads the same as a link found by lstat.
    if (error == EACCES || error == EPERM || error == ELOOP) return OpenError::permissionDenied;
    return OpenError::io;
}

OpenResult failure(OpenError error, int os_code = 0) {
    OpenResult result;
    result.error = error;
    result.os_code = os_code;
    return result;
}

bool read_fully_at(int fd, char* out, std::size_t count, off_t offset, std::size_t& got) {
    got = 0;
    while (got < count) {
        // pread leaves the descriptor's position alone, so reads do not disturb each other. Short
        // reads are continued; end of file is success with got below count.
        ssize_t n = ::pread(fd, out + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool recognized_name(std::string_view name) {
    auto parts = split(name);
    if (!parts) return false;
    auto [prefix, stem] = *parts;
    // The stem is 13 digits, a hyphen and a UUID of 36 characters. Only "run-" may carry two
    // UUIDs, 36 + 1 + 36 = 73.
    if (stem.size() < 14 || stem[13] != '-') return false;
    for (std::size_t i = 0; i < 13; ++i) {
        if (stem[i] < '0' || stem[i] > '9') return false;
    }
    std::string_view rest = stem.substr(14);
    if (rest.size() == 36) return is_hyphenated_uuid(rest);
    if (prefix == "run-" && rest.size() == 73) {
        return is_hyphenated_uuid(rest.substr(0, 36)) && rest[36] == '-' && is_hyphenated_uuid(rest.substr(37));
    }
    return false;
}

std::optional<std::uint64_t> name_time(std::string_view name) {
    if (!recognized_name(name)) return std::nullopt;
    auto stem = split(name)->second;
    std::uint64_t value = 0;
    // The name check guarantees 13 digits here, and 13 digits cannot overflow 64 bits.
    for (std::size_t i = 0; i < 13; ++i) value = value * 10 + static_cast<std::uint64_t>(stem[i] - '0');
    return value;
}

std::optional<std::int64_t> ReadOnlyFile::modified_seconds() const {
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::string> ReadOnlyFile::read_up_to(std::size_t limit) const {
    if (!fd_) return std::nullopt;
    std::string out;
    std::size_t chunk = 65536;
    while (out.size() < limit) {
        // A limit of 100,000 is read as 65,536 and then 34,464 bytes. Reading goes on to the real
        // end of file, even past the size seen at opening.
        std::size_t want = std::min(chunk, limit - out.size());
        std::size_t old = out.size();
        out.resize(old + want);
        std::size_t got = 0;
        if (!read_fully_at(fd_.get(), out.data() + old, want, static_cast<off_t>(old), got)) return std::nullopt;
        out.resize(old + got);
        if (got < want) break;
    }
    return out;
}

std::optional<std::string> ReadOnlyFile::read_tail(std::size_t count) const {
    if (!fd_) return std::nullopt;
    // Counts back from the size at opening: 300 of 1,000 bytes start at offset 700. A larger count
    // gives the whole file; one that has shrunk gives less.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_));
    std::string out(take, '\0');
    std::size_t got = 0;
    if (!read_fully_at(fd_.get(), out.data(), take, static_cast<off_t>(size_ - take), got)) return std::nullopt;
    out.resize(got);
    return out;
}

struct Opener {
    static OpenResult open(const fs::path& path, std::uint64_t max_bytes) {
        if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path()) {
            return failure(OpenError::permissionDenied);
        }
        struct stat st {};
        // The file and its folder are the product's own: never links.
        for (const fs::path& own : {path, path.parent_path()}) {
            if (::lstat(own.c_str(), &st) != 0) return failure(kind_of(errno), errno);
            if (S_ISLNK(st.st_mode)) return failure(OpenError::permissionDenied);
        }
        switch (trust_folder(path.parent_path(), path.parent_path())) {
            case PathTrust::trusted:
                break;
            case PathTrust::missing:
                return failure(OpenError::notFound, ENOENT);
            case PathTrust::untrusted:
                return failure(OpenError::permissionDenied);
            case PathTrust::failed:
                return failure(OpenError::io);
        }
        // O_NONBLOCK keeps the open from hanging on a pipe without a writer. The path may have
        // changed since lstat, so type, size and links are checked on the descriptor.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return failure(kind_of(errno), errno);
        if (::fstat(fd.get(), &st) != 0) return failure(kind_of(errno), errno);
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
            return failure(OpenError::invalidData);
        }
        // A second hard link means the same file is also reachable under another name, so it is
        // refused.
        if (st.st_nlink != 1) return failure(OpenError::permissionDenied);
        ReadOnlyFile file;
        file.fd_ = std::move(fd);
        file.size_ = static_cast<std::uint64_t>(st.st_size);
        OpenResult result;
        result.file = std::move(file);
        return result;
    }
};

OpenResult open(const fs::path& path, std::uint64_t max_bytes) { return Opener::open(path, max_bytes); }

}  // namespace pindle::logs
