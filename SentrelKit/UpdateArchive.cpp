/*
 * Unpacks a ZIP in two passes: extract() first turns the central directory into Entry records,
 * reads the link targets into a LinkTable and judges both, and only then lets an Extractor create
 * anything. The joined component path is the common key by which duplicates, links and folders are
 * found. Extractor::write() can take entries in any order, because missing parents are made on the
 * way; finish() must come last, as it gives the folders their final modes. Declared sizes are
 * summed beforehand, and stream() later holds a member to its own.
 */
#include "SentrelKit/UpdateArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Brisko/UpdateManifest.h"
#include "platform/UniqueFd.h"

namespace SentrelKit::UpdateArchive {

namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& why) {
    throw Brisko::UpdateError(Brisko::UpdateFailure::updateInvalid, "update archive: " + why);
}

// Reads errno, so it must directly follow the failed call, before anything else can change the
// value.
[[noreturn]] void systemFailure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "update archive: " + what);
}

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part.
// nameComponents() relies on this to refuse such names, while the link functions skip the empty
// parts.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

enum class Kind { folder, file, link };

struct Entry {
    zip_uint64_t index = 0;
    std::vector<std::string> components;
    Kind kind = Kind::file;
    mode_t permissions = 0;
    // The declared size, not a measured one; the readers refuse a member that yields any other
    // number of bytes.
    zip_uint64_t size = 0;
};

// A name is a relative path of plain components; a folder's ends in one "/".
std::vector<std::string> nameComponents(std::string_view name, bool& folderName) {
    if (name.empty()) refuse("an entry without a name");
    if (name.size() > 4'095) refuse("an entry name longer than a path");
    if (name.front() == '/') refuse("an absolute entry name");
    folderName = name.back() == '/';
    // Only one slash is dropped: "a/b/" becomes a, b, but "a//" leaves "a/", whose empty last
    // component is refused below.
    if (folderName) name.remove_suffix(1);
    auto components = split(name);
    for (const auto& component : components) {
        if (component.empty()) refuse("an entry name with an empty component");
        if (component == "." || component == "..") refuse("an entry name with a relative component");
        if (component.size() > 255) refuse("an entry name component longer than a file name");
    }
    return components;
}

Entry describe(zip_t* archive, zip_uint64_t index) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) refuse("an unreadable entry name");
    Entry entry;
    entry.index = index;
    bool folderName = false;
    entry.components = nameComponents(raw, folderName);

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
        refuse("an entry without a size");
    entry.size = stat.size;

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        refuse("an entry without attributes");
    // Unix hosts keep st_mode in the upper 16 bits: attributes of 0x81A40000 give 0x81A4, octal
    // 100644, a regular file with mode 0644. For another host system the mode is 0, so the name
    // decides the kind and the default permissions apply.
    mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if ((mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) refuse("a set-id or sticky entry");
    switch (mode & S_IFMT) {
        case 0:
            // No Unix type recorded: the name says what it is.
            entry.kind = folderName ? Kind::folder : Kind::file;
            if ((mode & 0777) == 0) mode = folderName ? 0755 : 0644;
            break;
        case S_IFDIR:
            entry.kind = Kind::folder;
            break;
        case S_IFREG:
            entry.kind = Kind::file;
            break;
        case S_IFLNK:
            entry.kind = Kind::link;
            break;
        default:
            refuse("a device, pipe or socket entry");
    }
    // The check runs one way only: a folder by mode whose name lacks the slash is accepted.
    if (folderName && entry.kind != Kind::folder) refuse("a folder name on an entry that is no folder");
    entry.permissions = mode & 0777;
    if (entry.kind == Kind::folder && entry.size != 0) refuse("a folder with content");
    // The upper bound also limits the buffer that linkTarget() allocates from this size.
    if (entry.kind == Kind::link && (entry.size == 0 || entry.size > 1'023)) refuse("a link target of a bad length");
    return entry;
}

// Joins the first count components: a, b, c with count 2 gives "a/b". A folder's trailing slash is
// already gone, so "a/" and "a" share one key.
std::string joined(const std::vector<std::string>& components, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += components[i];
    }
    return path;
}

// An errno that means the tree itself stands in the way (a name taken, a
// link or a file where a folder should be) is the archive's fault.
[[noreturn]] void creationFailed(const std::string& what) {
    if (errno == EEXIST || errno == ELOOP || errno == ENOTDIR || errno == EISDIR) refuse(what + " collides");
    systemFailure(what);
}

// Creates the judged entries below root_. It borrows the archive, which must outlive it, and owns
// the root descriptor and the link table. Call write() for the entries, then finish() once; if a
// write throws, the folders made so far keep mode 0700.
class Extractor {
public:
    Extractor(zip_t* archive, UniqueFd root, LinkTable links)
        : archive_(archive), root_(std::move(root)), links_(std::move(links)) {}

    void write(const Entry& entry) {
        auto parent = openParent(entry.components);
        const std::string& leaf = entry.components.back();
        const std::string path = joined(entry.components, entry.components.size());
        switch (entry.kind) {
            case Kind::folder:
                makeFolder(parent.get(), leaf, path, true);
                // Assigned, not emplaced, so that the archive's own mode replaces the 0755 noted
                // when a member inside made the folder first.
                folders_[path] = entry.permissions;
                break;
            case Kind::file:
                writeFile(parent.get(), leaf, entry);
                break;
            case Kind::link: {
                // Judged with every other link of the archive before anything was written.
                const auto& target = links_.at(path);
                // symlinkat does not follow or replace an existing leaf; it fails with EEXIST,
                // which creationFailed() turns into a refusal.
                if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0) creationFailed("a link");
                break;
            }
        }
    }

    // Folders get their own bits last, deepest first, so that a read-only
    // folder of the archive did not stop its contents from being written.
    void finish() {
        std::vector<std::pair<std::string, mode_t>> order(folders_.begin(), folders_.end());
        // Descending string order puts a path before its own prefixes: a, a/b and c are handled as
        // c, a/b, a. So the mode of a, which might deny searching it, is set only after a/b has
        // been reached through it.
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [path, mode] : order) {
            auto components = split(path);
            auto parent = openParent(components);
            UniqueFd folder(
                ::openat(parent.get(), components.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder) creationFailed("a folder");
            // fchmod ignores the umask and acts on the folder just opened, so a name swapped in
            // the meantime cannot redirect the change.
            if (::fchmod(folder.get(), mode) != 0) systemFailure("a folder's mode");
        }
    }

private:
    // Opens the folder that holds the last component, one level at a time: for a/b/c it opens a,
    // then b within a. A single component yields the root itself. The duplicate lets the caller
    // own and close the result while root_ stays open for the next entry.
    UniqueFd openParent(const std::vector<std::string>& components) {
        UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (!current) systemFailure("the destination");
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            const std::string path = joined(components, i + 1);
            UniqueFd next(
                ::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Only a missing folder is made. A link or a file in its place fails with another
            // errno and reaches creationFailed() below.
            if (!next && errno == ENOENT) {
                makeFolder(current.get(), components[i], path, false);
                folders_.emplace(path, 0755);
                // mkdirat returns no descriptor, so the new folder is opened by name, again
                // without following a link that may have taken its place.
                next.reset(
                    ::openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) creationFailed("a parent folder");
            current = std::move(next);
        }
        return current;
    }

    void makeFolder(int parent, const std::string& leaf, const std::string& path, bool explicitEntry) {
        // 0700 keeps the folder writable for its contents and closed to others until finish() sets
        // the final mode.
        if (::mkdirat(parent, leaf.c_str(), 0700) == 0) return;
        // An explicit folder entry may come after a member inside it made it.
        if (explicitEntry && errno == EEXIST && folders_.count(path) != 0) return;
        creationFailed("a folder");
    }

    void writeFile(int parent, const std::string& leaf, const Entry& entry) {
        // The file stays at 0600 until its whole content has been read and written; the archive's
        // permissions, execute bits included, come only after that.
        UniqueFd file(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) creationFailed("a file");
        stream(entry, [&](const char* data, std::size_t size) {
            while (size > 0) {
                // write may take only part of a chunk: if 40000 of 65536 bytes go out, the loop
                // continues with the remaining 25536. An interrupted call is repeated with nothing
                // advanced.
                auto written = ::write(file.get(), data, size);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    systemFailure("a file");
                }
                data += written;
                size -= static_cast<std::size_t>(written);
            }
        });
        if (::fchmod(file.get(), entry.permissions) != 0) systemFailure("a file's mode");
        // Some file systems report a write error only at close, so its result counts as well.
        if (!file.closeChecked()) systemFailure("a file");
    }

    std::string readAll(const Entry& entry) {
        std::string bytes;
        stream(entry, [&](const char* data, std::size_t size) { bytes.append(data, size); });
        return bytes;
    }

    template <typename Sink>
    void stream(const Entry& entry, Sink&& sink) {
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive_, entry.index, 0),
                                                                  zip_fclose);
        if (!member) refuse("an unreadable member");
        std::vector<char> buffer(64 * 1024);
        zip_uint64_t total = 0;
        for (;;) {
            auto count = zip_fread(member.get(), buffer.data(), buffer.size());
            // A CRC mismatch is reported here, at the member's end.
            if (count < 0) refuse("a damaged member");
            if (count == 0) break;
            total += static_cast<zip_uint64_t>(count);
            // Tested before the sink sees the chunk, so no byte beyond the declared size is
            // written. This makes the total that extract() checked against its limit binding for
            // the real output too.
            if (total > entry.size) refuse("a member larger than it declares");
            sink(buffer.data(), static_cast<std::size_t>(count));
        }
        if (total != entry.size) refuse("a member smaller than it declares");
    }

    zip_t* archive_;
    UniqueFd root_;
    LinkTable links_;
    // Folders made by this extraction, with the modes finish() will set. It is also the proof
    // makeFolder() asks for: a folder that already stood in the destination is not listed, so an
    // explicit entry for it collides.
    std::map<std::string, mode_t> folders_;
};

// A link's target as the archive stores it, read before anything is written.
std::string linkTarget(zip_t* archive, const Entry& entry) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive, entry.index, 0), zip_fclose);
    if (!member) refuse("an unreadable member");
    // The spare byte exposes an overlong member: for a declared 5 the buffer holds 6, and a sixth
    // byte is refused. It also leaves room for the last read, so a count of 0 means the end of the
    // data and not a full buffer.
    std::string target(static_cast<std::size_t>(entry.size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        auto count = zip_fread(member.get(), target.data() + have, target.size() - have);
        if (count < 0) refuse("a damaged member");
        if (count == 0) break;
        have += static_cast<std::size_t>(count);
        if (have > entry.size) refuse("a member larger than it declares");
    }
    if (have != entry.size) refuse("a member smaller than it declares");
    target.resize(have);
    return target;
}

// Walks a target from the folder `stack` names, as the kernel will once the
// tree exists: a name that is one of the tree's links is replaced by where
// that link leads, so ".." after it climbs from there, not from the name.
bool walk(std::vector<std::string>& stack, std::string_view target, const LinkTable& links, int& budget) {
    if (target.empty() || target.front() == '/') return false;
    for (const auto& name : split(target)) {
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // Climbing above the root fails at once, even if later names would lead back in.
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(name);
        auto link = links.find(joined(stack, stack.size()));
        if (link == links.end()) continue;
        // As the kernel's own bound on links in one lookup: a loop fails.
        if (--budget < 0) return false;
        // A link's target is relative to the folder holding it, so its own name goes before the
        // target is walked on the same stack. With d/e/l2 -> "..", the target "d/e/l2/../../x"
        // from the root reaches d/e, then d through l2, then the root, and the second ".." fails,
        // although the plain text reads as d/x.
        stack.pop_back();
        if (!walk(stack, link->second, links, budget)) return false;
    }
    return true;
}

}  // namespace

bool linkStaysInside(std::string_view parent, std::string_view target) {
    if (target.empty() || target.size() > 1'023 || target.front() == '/') return false;
    // The target is handed to symlinkat as a C string, which would end at a NUL, so the link made
    // would differ from the text judged here.
    if (target.find('\0') != std::string_view::npos) return false;
    std::vector<std::string> stack;
    for (auto& name : split(parent))
        if (!name.empty()) stack.push_back(std::move(name));
    for (const auto& name : split(target)) {
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else {
            stack.push_back(name);
        }
    }
    // An empty stack is the root itself, which is refused: from a/b, "../c" ends at a/c and
    // passes, "../.." ends at the root and fails.
    return !stack.empty();
}

bool linkResolvesInside(std::string_view link, const LinkTable& links) {
    auto found = links.find(std::string(link));
    if (found == links.end()) return false;
    std::vector<std::string> stack;
    for (auto& name : split(link))
        if (!name.empty()) stack.push_back(std::move(name));
    if (stack.empty()) return false;
    // Following starts in the link's folder, so its own name is dropped. The parent names are
    // taken literally, which holds during extraction because openParent() refuses to pass through
    // a link.
    stack.pop_back();
    int budget = maxLinksPerLookup;
    return walk(stack, found->second, links, budget) && !stack.empty();
}

void extract(const std::filesystem::path& archivePath, const std::filesystem::path& destination, Limits limits) {
    UniqueFd input(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!input) systemFailure("the archive");
    // The archive's own size bounds what it may unpack to, so that a small
    // archive of highly compressible bytes cannot fill the volume.
    struct stat archiveInfo {};
    if (::fstat(input.get(), &archiveInfo) != 0) systemFailure("the archive");
    const std::uint64_t archiveBytes = static_cast<std::uint64_t>(archiveInfo.st_size);
    const std::uint64_t factor = std::max<std::uint64_t>(1, limits.expansionFactor);
    std::uint64_t maxBytes = limits.maxBytes;
    // Dividing first keeps the product from overflowing. With the default limits a 10,000,000-byte
    // archive may declare 440,000,000 bytes; above 900,000,000 archive bytes the limit stays at
    // 4,000,000,000.
    if (archiveBytes <= (maxBytes - std::min(maxBytes, limits.expansionAllowance)) / factor)
        maxBytes = archiveBytes * factor + limits.expansionAllowance;
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_fdopen(input.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                           zip_discard);
    // Ownership passes only on success; until the release below, input still closes the
    // descriptor.
    if (!archive) refuse("not a readable archive");
    input.release();  // the archive owns it now

    auto count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) refuse("no entry count");
    if (static_cast<std::uint64_t>(count) > limits.maxEntries) refuse("too many entries");

    // Everything the central directory says is judged before a byte is written.
    std::vector<Entry> entries;
    // Reserved only after the entry limit was applied, so an archive's claimed count cannot force
    // a huge allocation.
    entries.reserve(static_cast<std::size_t>(count));
    std::set<std::string> names;
    std::uint64_t declared = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        auto entry = describe(archive.get(), static_cast<zip_uint64_t>(index));
        if (!names.insert(joined(entry.components, entry.components.size())).second) refuse("a duplicate name");
        if (entry.kind == Kind::file) {
            // Compares with the room left instead of adding, since declared plus a huge size could
            // wrap around: with a limit of 100 and 70 declared, 31 is refused. Links are not
            // counted, but describe() caps each at 1,023 bytes.
            if (entry.size > maxBytes - std::min(declared, maxBytes)) refuse("too many bytes");
            declared += entry.size;
        }
        entries.push_back(std::move(entry));
    }

    LinkTable links;
    for (const auto& entry : entries) {
        if (entry.kind == Kind::link)
            links.emplace(joined(entry.components, entry.components.size()), linkTarget(archive.get(), entry));
    }
    // Needs the complete table, because a link may lead through one that comes later in the
    // archive. The first test covers length, NUL and the plain text; the second follows the other
    // links.
    for (const auto& [path, target] : links) {
        const auto slash = path.rfind('/');
        // The parent of "a/b/l" is "a/b"; a link directly in the root has the parent "".
        if (!linkStaysInside(slash == std::string::npos ? "" : std::string_view(path).substr(0, slash), target) ||
            !linkResolvesInside(path, links))
            refuse("a link that leaves the tree");
    }

    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) systemFailure("the destination");
    Extractor extractor(archive.get(), std::move(root), std::move(links));
    for (const auto& entry : entries) extractor.write(entry);
    extractor.finish();
}

}  // namespace SentrelKit::UpdateArchive
