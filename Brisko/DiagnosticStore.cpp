/*
 * Appends diagnostic records as JSON lines to files in a folder that only the effective user may
 * access. An append first tries the file already open in active_. When that file, the folder or
 * the last prune no longer qualifies, it reopens the folder by walking from the root, prunes, and
 * writes to the active file or to a new one. File names carry their creation time, so entries and
 * prune can order and age them without reading them. active_ owns an open descriptor, and
 * forgetActive closes it whenever the file is dropped.
 */
#include "Brisko/DiagnosticStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "Brisko/Brand.h"
#include "platform/SecurePath.h"
#include "platform/UUID.h"

namespace Brisko {
namespace {

using namespace DiagnosticLimits;

constexpr std::string_view namePrefix = "vpnlog-";
constexpr std::string_view nameSuffix = ".jsonl";

// 077 covers the group and other permission bits: modes 0600 and 0700 pass, 0640 does not.
bool privateTo(const struct stat& st, uid_t user) { return st.st_uid == user && (st.st_mode & 077) == 0; }

// A link count of exactly 1 refuses a file with a second name, and also an open file that has been
// deleted (count 0), so lines do not vanish into it.
bool usableLogFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && privateTo(st, geteuid());
}

void closeFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Writes the whole line with one write call; a short write counts as failure.
bool writeLine(int fd, const std::string& line) {
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(line.size());
}

// The digit check comes first because from_chars would accept a leading minus. An empty or
// overflowing text fails in from_chars itself.
std::optional<std::int64_t> parseCreated(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::int64_t wallMs(DiagnosticClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

}  // namespace

std::int64_t diagnosticUptimeMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Each store draws a fresh session UUID, so sequence numbers, which restart at 1 with every store,
// can still be told apart in the log.
DiagnosticStore::DiagnosticStore(std::string directory, std::string_view component)
    : directory_(std::move(directory)),
      component_(component == "client" || component == "helper" ? std::string(component) : "unknown"),
      session_(platform::UUID::random().toString()),
      startedMs_(diagnosticUptimeMs()) {}

DiagnosticStore::~DiagnosticStore() { forgetActive(); }

// Closes the descriptor but leaves the file on disk. ActiveFile does not close its fd itself, so
// active_ must not be reset anywhere else. Harmless when there is no active file.
void DiagnosticStore::forgetActive() {
    if (active_) closeFd(active_->fd);
    active_.reset();
}

std::optional<int> DiagnosticStore::openDirectory(bool create) const {
    if (directory_.empty() || directory_[0] != '/') return std::nullopt;

    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Empty pieces are dropped: "/a//b/" gives "a" and "b". The bound is <= because start may
    // equal the size after a trailing slash, where find simply reports nothing.
    while (start <= directory_.size()) {
        std::size_t slash = directory_.find('/', start);
        if (slash == std::string::npos) slash = directory_.size();
        if (slash > start) pieces.emplace_back(directory_.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.empty()) return std::nullopt;
    // O_NOFOLLOW in the walk below does not stop "..", so such pieces are refused here.
    for (const auto& piece : pieces)
        if (piece == "." || piece == "..") return std::nullopt;

    // The log folder is the product's own and never a link. The folders
    // above it may be (a linked HOME, /var/run -> /run) when nobody but root
    // or this user could have placed one; the walk below then follows the
    // resolved path, still refusing a link that appears on it meanwhile.
    std::string parent;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) parent += "/" + pieces[i];
    if (!parent.empty()) {
        // realpath allocates its result with malloc, hence the free deleter. It fails when a
        // parent is missing, so create never makes more than the last folder.
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(parent.c_str(), nullptr), ::free);
        if (!resolved) return std::nullopt;
        if (parent != resolved.get()) {
            if (platform::checkAncestorFolder(parent, geteuid())) return std::nullopt;
            std::string last = pieces.back();
            pieces.clear();
            std::string_view text(resolved.get());
            // Splits the resolved parent into pieces again. A parent that resolves to "/" is
            // emptied by the first remove_prefix and adds no piece.
            while (!text.empty()) {
                text.remove_prefix(1);
                std::size_t slash = std::min(text.find('/'), text.size());
                if (slash > 0) pieces.emplace_back(text.substr(0, slash));
                text.remove_prefix(slash);
            }
            pieces.push_back(std::move(last));
        }
    }

    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // An existing name is fine here, since the openat that follows decides whether it is a
        // real directory and not a link.
        if (create && i + 1 == pieces.size() && ::mkdirat(fd, piece.c_str(), 0700) != 0 && errno != EEXIST) {
            closeFd(fd);
            return std::nullopt;
        }
        int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The parent is closed before next is checked, so neither outcome leaks it.
        closeFd(fd);
        if (next < 0) return std::nullopt;
        fd = next;
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        closeFd(fd);
        return std::nullopt;
    }
    // With create, an own folder of mode 0755 is tightened to 0700 and its state read again for
    // the check below. Without create, the same folder is refused and left as it is.
    if (create && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0) {
            closeFd(fd);
            return std::nullopt;
        }
    }
    if ((st.st_mode & 077) != 0) {
        closeFd(fd);
        return std::nullopt;
    }
    return fd;
}

std::vector<DiagnosticStore::Entry> DiagnosticStore::entries(int directoryFd) const {
    std::vector<Entry> result;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // the caller's stays open. Both share one read position, which is why the stream is rewound
    // before reading.
    int copy = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return result;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        closeFd(copy);
        return result;
    }
    ::rewinddir(dir);
    uid_t user = geteuid();
    while (struct dirent* item = ::readdir(dir)) {
        std::string_view name(item->d_name);
        if (!name.starts_with(namePrefix) || !name.ends_with(nameSuffix)) continue;
        std::string_view stem = name.substr(namePrefix.size(), name.size() - namePrefix.size() - nameSuffix.size());
        // 50 is 13 digits, a dash and a 36-character UUID. The length is tested first so that
        // stem[13] exists.
        if (stem.size() != 50 || stem[13] != '-') continue;
        auto created = parseCreated(stem.substr(0, 13));
        if (!created || !canonicalUUID(stem.substr(14))) continue;
        struct stat st {};
        if (::fstatat(directoryFd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Whatever is skipped here, such as a link or another user's file, is neither counted nor
        // deleted by prune.
        if (!S_ISREG(st.st_mode) || st.st_uid != user || st.st_nlink != 1) continue;
        result.push_back(Entry{std::string(name), *created, static_cast<std::int64_t>(st.st_size)});
    }
    ::closedir(dir);
    // prune deletes from the front, so the oldest must come first. The name settles equal times,
    // which keeps the order the same from call to call.
    std::stable_sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    return result;
}

// Works in two passes: files past maxAgeMs go first, then the oldest of the rest until size and
// count fit. Any failed unlink ends it with false, and the prune counters are then left unchanged.
bool DiagnosticStore::prune(int directoryFd, std::int64_t nowMs, std::int64_t reserve, bool newFile) {
    std::vector<Entry> kept;
    for (Entry& entry : entries(directoryFd)) {
        // A file dated after now is taken as new: a clock that stepped back
        // must not wipe the current logs. Only real age deletes a file.
        std::int64_t age = std::max<std::int64_t>(nowMs - entry.created, 0);
        if (age < maxAgeMs) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (::unlinkat(directoryFd, entry.name.c_str(), 0) != 0) return false;
        // The active file can be among the deleted. Forgetting it makes append start a new file
        // instead of writing to one without a name.
        if (active_ && active_->name == entry.name) forgetActive();
    }
    std::int64_t total = 0;
    for (const Entry& entry : kept) total += entry.size;
    std::size_t next = 0;
    for (;;) {
        // With 64 files kept and a new one wanted, count is 65, so the oldest is deleted even when
        // the bytes fit. The next round sees 64 and succeeds.
        std::size_t count = kept.size() - next + (newFile ? 1 : 0);
        if (total + reserve <= maxDirectoryBytes && count <= maxFiles) {
            hasPruned_ = true;
            appendsSincePrune_ = 0;
            lastPruneClockMs_ = nowMs;
            return true;
        }
        if (next == kept.size()) return false;
        const Entry& oldest = kept[next++];
        if (::unlinkat(directoryFd, oldest.name.c_str(), 0) != 0) return false;
        total -= oldest.size;
        if (active_ && active_->name == oldest.name) forgetActive();
    }
}

bool DiagnosticStore::append(const DiagnosticRecord& record, DiagnosticClock::time_point now) {
    // Counted before anything can fail, so a record that is not written leaves a gap in the
    // sequence.
    ++sequence_;
    std::int64_t elapsed = diagnosticUptimeMs() - startedMs_;

    nlohmann::ordered_json envelope;
    envelope["record"] = record.toJson();
    envelope["component"] = component_;
    envelope["session"] = session_;
    envelope["processID"] = static_cast<std::int32_t>(::getpid());
    envelope["version"] = Brand::version;
    envelope["sequence"] = sequence_;
    envelope["elapsedMs"] = elapsed;
    std::string line;
    try {
        // The strict handler throws on invalid UTF-8, and the record is then refused rather than
        // altered.
        line = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    // The limit excludes the line feed, so a stored line takes at most 4096 bytes.
    if (line.size() > maxEnvelopeBytes) return false;
    line.push_back('\n');
    const auto length = static_cast<std::int64_t>(line.size());

    std::int64_t nowMs = wallMs(now);
    // The record's time becomes the creation time of a new file, so it must be one that prune
    // would keep. At a now of 1,000,000,000,000 the earliest accepted time is 999,395,200,001, an
    // age of 604,799,999 ms, just under maxAgeMs.
    if (record.timestampMs() < nowMs - (maxAgeMs - 1) || record.timestampMs() > nowMs) return false;

    // Retires a file that the line would overfill, that is a day old, or that is dated after now
    // because the clock stepped back.
    if (active_ &&
        (active_->size + length > maxFileBytes || nowMs - active_->created >= maxFileAgeMs || active_->created > nowMs))
        forgetActive();

    // Fast path, without walking the folder path or pruning. It needs a prune less than ten
    // minutes old by a clock that has not gone back. The append that pruned sets the counter to 1,
    // so 99 more may follow before the next prune.
    if (hasPruned_ && active_ && appendsSincePrune_ <= pruneAppends - 1 && nowMs - lastPruneClockMs_ >= 0 &&
        nowMs - lastPruneClockMs_ < pruneIntervalMs) {
        struct stat dirStat {};
        // Device and inode show whether the path still names the folder the active file was
        // written in. A moved or replaced folder leads to the slow path.
        bool sameDirectory = ::lstat(directory_.c_str(), &dirStat) == 0 && S_ISDIR(dirStat.st_mode) &&
                             dirStat.st_dev == active_->dirDev && dirStat.st_ino == active_->dirIno &&
                             privateTo(dirStat, geteuid());
        if (sameDirectory && writeActive(line)) return true;
        // After a failed write the line is tried again below in a new file. The old file gets no
        // further lines, so none can be joined to a torn one.
        forgetActive();
    }

    // Slow path: reopen the folder from the root, prune, and write to the
    // active file if it still checks out, else to a new one.
    std::optional<int> dirFd = openDirectory(true);
    if (!dirFd) {
        forgetActive();
        return false;
    }
    struct stat dirStat {};
    if (::fstat(*dirFd, &dirStat) != 0) {
        forgetActive();
        closeFd(*dirFd);
        return false;
    }
    // prune may itself forget the active file, so active_ is tested again afterwards.
    if (!prune(*dirFd, nowMs, length, !active_)) {
        closeFd(*dirFd);
        return false;
    }
    if (active_) {
        struct stat fileStat {};
        // Uses the size the file has now, not the remembered one.
        if (::fstat(active_->fd, &fileStat) == 0 && usableLogFile(fileStat) &&
            fileStat.st_size + length <= maxFileBytes) {
            if (!writeLine(active_->fd, line)) {
                forgetActive();
                closeFd(*dirFd);
                return false;
            }
            active_->size = fileStat.st_size + length;
            active_->dirDev = dirStat.st_dev;
            active_->dirIno = dirStat.st_ino;
            ++appendsSincePrune_;
            closeFd(*dirFd);
            return true;
        }
        forgetActive();
    }

    // entries accepts exactly 13 digits here, which millisecond times have from 2001 until 2286.
    std::string name = std::string(namePrefix) + std::to_string(record.timestampMs()) + "-" +
                       platform::UUID::random().toString() + std::string(nameSuffix);
    // O_EXCL guarantees a new file, and O_APPEND puts each write at its end.
    int fd = ::openat(*dirFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        closeFd(*dirFd);
        return false;
    }
    struct stat fileStat {};
    if (::fstat(fd, &fileStat) != 0 || !usableLogFile(fileStat)) {
        closeFd(fd);
        closeFd(*dirFd);
        return false;
    }
    if (!writeLine(fd, line)) {
        // The new file holds at most this torn line. Left behind on a full
        // disk, such files would count against the folder's limit and make
        // every later attempt prune away an older log.
        closeFd(fd);
        ::unlinkat(*dirFd, name.c_str(), 0);
        closeFd(*dirFd);
        return false;
    }
    active_ = ActiveFile{name, record.timestampMs(), static_cast<std::int64_t>(fileStat.st_size) + length,
                         fd,   dirStat.st_dev,       dirStat.st_ino};
    ++appendsSincePrune_;
    closeFd(*dirFd);
    return true;
}

// Needs active_ to be set and the folder already checked. On false the file stays open, and append
// drops it.
bool DiagnosticStore::writeActive(const std::string& line) {
    struct stat fileStat {};
    const auto length = static_cast<std::int64_t>(line.size());
    if (::fstat(active_->fd, &fileStat) != 0 || !usableLogFile(fileStat) || fileStat.st_size + length > maxFileBytes ||
        !writeLine(active_->fd, line))
        return false;
    active_->size = fileStat.st_size + length;
    ++appendsSincePrune_;
    return true;
}

}  // namespace Brisko
