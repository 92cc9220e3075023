// Whether a peer runs only the code it should: every executable mapping of
// a file that is its executable, its bundle's or the system's, with every
// page in memory a page of that file.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/PeerChecks.h"
#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

using namespace peerchecks;

// The folders the dynamic loader takes the system's libraries from.
bool inSystemLibraryFolder(std::string_view path) {
    for (std::string_view folder :
         {"/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/", "/lib64/", "/lib32/", "/libx32/"}) {
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder) return true;
    }
    return false;
}

// A development build's own tree: its test programs map their libraries
// (the host library of a test app) from there. Never in a release build.
bool inBuildTree([[maybe_unused]] std::string_view path) {
#if defined(VELKO_BUILD_TREE) && !defined(VELKO_RELEASE)
    constexpr std::string_view tree = VELKO_BUILD_TREE "/";
    return path.size() > tree.size() && path.substr(0, tree.size()) == tree;
#else
    return false;
#endif
}

// The system's libraries found to be root's own, by device, inode and path
// as the maps name them: only root may change such a file, or put another
// under its name, so a file once found so stays so for as long as it keeps
// that inode (a library replaced gets a new one, and is looked at afresh).
// What a peer's pages hold is looked at every time. Thread-safe.
class SystemLibraries {
public:
    bool contains(const std::string& library) {
        std::lock_guard guard(lock_);
        return known_.contains(library);
    }
    void add(const std::string& library) {
        std::lock_guard guard(lock_);
        if (known_.size() >= limit) known_.clear();
        known_.insert(library);
    }

private:
    static constexpr std::size_t limit = 1024;
    std::mutex lock_;
    std::unordered_set<std::string> known_;
};

SystemLibraries& systemLibraries() {
    static SystemLibraries libraries;
    return libraries;
}

// An executable mapping of a process: its range, the file's device
// ("major:minor", hexadecimal, as the maps write it), inode and path (with
// " (deleted)" for a file gone), or the kernel's name of memory of no file
// ("[vdso]", "[anon:...]", empty for plain anonymous memory).
struct ExecutableMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string device;
    std::uint64_t inode = 0;
    std::string path;
};

// The kernel's question about one mapping of a process (PROCMAP_QUERY on its
// maps file, Linux 6.11): the executable one at or after an address.
struct MappingQuery {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t address;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t vmaFlags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
constexpr unsigned long mappingQuery = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t executableOnly = 0x04, coveringOrNext = 0x10;

std::string deviceName(std::uint32_t major, std::uint32_t minor) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x", major, minor);
    return text;
}

// The executable mappings of the process whose /proc folder is `folder`:
// asked of the kernel one by one where it answers such questions (it then
// describes only those, not every mapping), else read from its maps.
// Nothing when they cannot be read.
std::optional<std::vector<ExecutableMapping>> executableMappings(int folder) {
    UniqueFd maps(::openat(folder, "maps", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!maps) return std::nullopt;
    std::vector<ExecutableMapping> found;
    char name[PATH_MAX + 1];
    for (std::uint64_t address = 0;;) {
        MappingQuery query{};
        query.size = sizeof query;
        query.flags = executableOnly | coveringOrNext;
        query.address = address;
        query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
        query.nameSize = sizeof name;
        if (::ioctl(maps.get(), mappingQuery, &query) != 0) {
            if (errno == ENOENT) return found;
            if (address == 0 && (errno == ENOTTY || errno == EINVAL)) break;
            return std::nullopt;
        }
        if (query.end <= address) return std::nullopt;
        found.push_back({query.start, query.end, deviceName(query.deviceMajor, query.deviceMinor), query.inode,
                         query.nameSize > 0 ? std::string(name, ::strnlen(name, query.nameSize)) : std::string()});
        address = query.end;
    }
    auto text = readProcFileAt(folder, "maps", maximumProcFile);
    if (!text) return std::nullopt;
    for (auto line : splitLines(*text)) {
        // address perms offset device inode [path]
        std::size_t field = 0, position = 0;
        std::string_view range, perms, device, inode, path;
        while (position < line.size() && field < 6) {
            while (position < line.size() && line[position] == ' ') ++position;
            if (field == 5) {
                path = line.substr(position);
                break;
            }
            auto end = line.find(' ', position);
            if (end == std::string_view::npos) end = line.size();
            if (field == 0) range = line.substr(position, end - position);
            if (field == 1) perms = line.substr(position, end - position);
            if (field == 3) device = line.substr(position, end - position);
            if (field == 4) inode = line.substr(position, end - position);
            position = end;
            ++field;
        }
        if (perms.size() < 3 || perms[2] != 'x') continue;
        ExecutableMapping mapping;
        const auto dash = range.find('-');
        if (dash == std::string_view::npos ||
            std::from_chars(range.data(), range.data() + dash, mapping.start, 16).ec != std::errc() ||
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), mapping.end, 16).ec != std::errc() ||
            std::from_chars(inode.data(), inode.data() + inode.size(), mapping.inode).ec != std::errc())
            return std::nullopt;
        mapping.device = std::string(device);
        mapping.path = std::string(path);
        found.push_back(std::move(mapping));
    }
    return found;
}

// The kernel's scan of a range of a page map (PAGEMAP_SCAN) and the regions
// it reports.
struct PageScan {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t walkEnd;
    std::uint64_t regions;
    std::uint64_t regionCount;
    std::uint64_t maximumPages;
    std::uint64_t inverted;
    std::uint64_t all;
    std::uint64_t any;
    std::uint64_t returned;
};
struct PageRegion {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t categories;
};
constexpr unsigned long pageScan = _IOWR('f', 16, PageScan);
constexpr std::uint64_t pageIsFile = 1 << 2, pageIsPresent = 1 << 3, pageIsSwapped = 1 << 4;

// Whether [start, end) holds a page in memory or in swap that is not a page
// of a file, as the kernel's own scan says; nothing where it cannot scan.
std::optional<bool> foreignPageIn(int pagemap, std::uint64_t start, std::uint64_t end) {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
    PageRegion region{};
    PageScan scan{};
    scan.size = sizeof scan;
    scan.start = start;
    scan.end = end;
    scan.regions = reinterpret_cast<std::uintptr_t>(&region);
    scan.regionCount = 1;
    scan.maximumPages = 1;
    scan.inverted = pageIsFile;
    scan.all = pageIsFile;
    scan.any = pageIsPresent | pageIsSwapped;
    scan.returned = pageIsPresent | pageIsSwapped;
    const int found = ::ioctl(pagemap, pageScan, &scan);
    if (found < 0) {
        if (errno == ENOTTY || errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    return found > 0;
}

// Whether every page of the mapping [start, end) that
// is in memory or swapped out is a page of its file, as the process's page
// map (`pagemap`, open) reports it: a page the process wrote to (a private
// copy) is anonymous memory, whatever the mapping's file, in memory or in
// swap. Pages not yet read in come from the file when touched. False when
// the map cannot be read.
bool pagesAreTheFiles(int pagemap, std::uint64_t start, std::uint64_t end) {
    constexpr std::uint64_t present = 1ULL << 63, swapped = 1ULL << 62, filePage = 1ULL << 61;
    if (pagemap < 0 || end <= start) return false;
    // Where the kernel scans a range itself (PAGEMAP_SCAN, Linux 6.7), it is
    // asked only for the first such page: none is the answer.
    if (auto foreign = foreignPageIn(pagemap, start, end)) return !*foreign;
    static const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::array<std::uint64_t, 512> entries{};
    for (std::uint64_t page = start / pageSize; page < end / pageSize;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(entries.size(), end / pageSize - page));
        const ssize_t got = ::pread(pagemap, entries.data(), wanted * sizeof(std::uint64_t),
                                    static_cast<off_t>(page * sizeof(std::uint64_t)));
        if (got <= 0 || got % static_cast<ssize_t>(sizeof(std::uint64_t)) != 0) return false;
        const auto count = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
        // A page of the file that is being moved (migration) reads as
        // swapped out, but still as the file's.
        for (std::size_t i = 0; i < count; ++i) {
            if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) return false;
        }
        page += count;
    }
    return true;
}

// The folder whose files count as the checked code's own: the bundle the
// executable lies in (the nearest folder named "*.app"), else its folder.
std::filesystem::path bundleOf(const std::filesystem::path& executable) {
    for (auto folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        auto name = folder.filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return folder;
    }
    return executable.parent_path();
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

// The file a mapping holds, whatever its path names now: its entry in the
// process's map_files, which the kernel lets only a checker with root's
// capabilities follow (anyone else fails closed). Nothing when it cannot be
// read or is not the file the maps name (device and inode).
std::optional<struct stat> mappedFile(int folder, const ExecutableMapping& mapping) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    struct stat info {};
    if (::fstatat(folder, entry, &info, 0) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_ino) != mapping.inode ||
        deviceName(major(info.st_dev), minor(info.st_dev)) != mapping.device)
        return std::nullopt;
    return info;
}

// A folder of the process's own file system view (its root, as
// /proc/<pid>/root gives it, with every link and ".." kept inside it), open.
UniqueFd folderInRootOf(int folder, const std::filesystem::path& path) {
    UniqueFd root(::openat(folder, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return UniqueFd();
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how)));
}

// Whether a mapped file that has no name any more (" (deleted)": an upgrade
// renamed its successor over it, or it was removed) may run in the peer. It
// is judged by the file the mapping holds, never by what its path names now:
// the peer's own executable, replaced by the product's update; or a file of
// the checked code's bundle, the system's library folders or a development
// build's tree that root owns and nobody else can write, mapped from a folder
// (as the peer sees its file system) that root owns and nobody else can
// write, on that folder's file system: the system's library as it was when
// the process started. A private copy of its pages is refused apart
// (pagesAreTheFiles), as for any file.
bool replacedFileMayRun(int folder, const ExecutableMapping& mapping, std::string_view path, const struct stat& running,
                        const std::filesystem::path& bundle) {
    auto file = mappedFile(folder, mapping);
    if (!file) return false;
    if (file->st_dev == running.st_dev && file->st_ino == running.st_ino) return true;
    if (path.empty() || path.front() != '/') return false;
    if (!inside(std::filesystem::path(path), bundle) && !inSystemLibraryFolder(path) && !inBuildTree(path))
        return false;
    if (file->st_uid != 0 || (file->st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    const UniqueFd parent = folderInRootOf(folder, std::filesystem::path(path).parent_path());
    struct stat place {};
    if (!parent || ::fstat(parent.get(), &place) != 0 || !S_ISDIR(place.st_mode)) return false;
    return place.st_uid == 0 && (place.st_mode & (S_IWGRP | S_IWOTH)) == 0 && place.st_dev == file->st_dev;
}

}  // namespace

namespace peerchecks {

std::optional<SignatureFailure> injectedCodeIn(int folder, const std::filesystem::path& executable, bool writesCode) {
    if (folder < 0) return SignatureFailure::peerInjected;
    if (auto refusal = tracedOrPreloaded(folder)) return refusal;
    struct stat running {};
    if (::fstatat(folder, "exe", &running, 0) != 0) return SignatureFailure::peerInjected;
    auto mappings = executableMappings(folder);
    if (!mappings) return SignatureFailure::peerInjected;
    std::optional<std::filesystem::path> bundle;
    // Opened on first need: most processes map code from a few files only.
    UniqueFd pages;
    std::string checked;
    for (const auto& mapping : *mappings) {
        const std::string_view path = mapping.path;
        // Executable memory of no file: code written at run time (or moved
        // out of the file it came from). Only the kernel's own pages are
        // expected.
        if (path.empty() || path.front() != '/') {
            if (path == "[vdso]" || path == "[vsyscall]") continue;
            if (writesCode && (path.empty() || path.substr(0, 6) == "[anon:")) continue;
            return SignatureFailure::peerInjected;
        }
        // The file's name and inode say which file was mapped, not what the
        // pages hold now: a private mapping written to (or code moved over
        // it with mremap) keeps both. Every mapping, also of a file seen.
        if (!pages) pages = UniqueFd(::openat(folder, "pagemap", O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!pagesAreTheFiles(pages.get(), mapping.start, mapping.end)) return SignatureFailure::peerInjected;
        if (path == checked) continue;
        checked = std::string(path);
        const std::string library = mapping.device + " " + std::to_string(mapping.inode) + " " + checked;
        if (systemLibraries().contains(library)) continue;
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() >= deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
            if (!bundle) bundle = bundleOf(executable);
            if (!replacedFileMayRun(folder, mapping, path.substr(0, path.size() - deleted.size()), running, *bundle))
                return SignatureFailure::peerInjected;
            continue;
        }
        const std::uint64_t mappedInode = mapping.inode;
        struct stat info {};
        // The path must still name the file that is mapped.
        if (::lstat(checked.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mappedInode)
            return SignatureFailure::peerInjected;
        if (info.st_dev == running.st_dev && info.st_ino == running.st_ino) continue;
        if (!bundle) bundle = bundleOf(executable);
        if (inside(checked, *bundle)) continue;
        if ((inSystemLibraryFolder(checked) || inBuildTree(checked)) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            systemLibraries().add(library);
            continue;
        }
        return SignatureFailure::peerInjected;
    }
    return std::nullopt;
}

}  // namespace peerchecks

std::optional<SignatureFailure> injectedCode(pid_t pid, const std::filesystem::path& executable, bool writesCode) {
    return peerchecks::injectedCodeIn(peerchecks::processFolder(pid).get(), executable, writesCode);
}

}  // namespace platform
