#include "Brisko/TrashedApplication.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include <plist/plist.h>
#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/SignedUpdate.h"
#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/SecurePath.h"

namespace Brisko::TrashedApplication {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view requiredExecutable = "Wrenfield";

// Removes "." and ".." and repeated or trailing slashes without looking at
// the file system.
fs::path normalised(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::system_error lastError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

const fs::path& installed() {
    static const fs::path path = Brand::appPath();
    return path;
}

fs::path trashFolder(const fs::path& home) { return home / ".local" / "share" / "Trash"; }
fs::path trashFiles(const fs::path& home) { return trashFolder(home) / "files"; }
fs::path trashInfo(const fs::path& home, const std::string& name) {
    return trashFolder(home) / "info" / (name + ".trashinfo");
}

std::string trashInfoRecord(const fs::path& original, std::time_t when) {
    std::string path;
    for (unsigned char c : original.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            path += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    std::tm local{};
    char date[32] = "";
    if (::localtime_r(&when, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

std::string propertyListString(const std::string& document, std::string_view key) {
    if (document.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    plist_t root = nullptr;
    plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
    std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return {};
    // Only the top-level dictionary names the bundle: the same key in a
    // nested dictionary or in a comment says nothing about it.
    plist_t item = plist_dict_get_item(root, std::string(key).c_str());
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return {};
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (value == nullptr) return {};
    return std::string(value, static_cast<std::size_t>(length));
}

bool confirmed(const fs::path& candidate, const fs::path& installedPath, const fs::path& home) {
    return confirmed(candidate, installedPath, home, ::geteuid());
}

bool confirmed(const fs::path& candidate, const fs::path& installedPath, const fs::path& home, uid_t user) {
    try {
        struct stat st {};
        if (::lstat(installedPath.c_str(), &st) == 0 || errno != ENOENT) return false;

        fs::path given = normalised(candidate);
        fs::path homePath = normalised(home);
        if (!given.is_absolute() || !homePath.is_absolute() || given.filename().empty()) return false;

        // HOME and the folders above it may be links that the user or the
        // system made; from the Trash down nothing may be one.
        if (platform::checkAncestorFolder(homePath, user)) return false;
        char resolvedHome[PATH_MAX];
        if (::realpath(homePath.c_str(), resolvedHome) == nullptr) return false;
        const fs::path trash = trashFiles(resolvedHome);
        if (given.parent_path() != trashFiles(homePath) && given.parent_path() != trash) return false;
        const fs::path item = trash / given.filename();

        char resolved[PATH_MAX];
        if (::realpath(given.c_str(), resolved) == nullptr || fs::path(resolved) != item) return false;

        if (::lstat(item.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;

        // A file manager writes the item's record first; a bundle merely
        // dropped into "files" was not trashed by anyone. The record's folder
        // is checked like the item's: no link on the way.
        const fs::path record = trashInfo(resolvedHome, given.filename().string());
        if (::realpath(record.parent_path().c_str(), resolved) == nullptr || fs::path(resolved) != record.parent_path())
            return false;
        if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

        // A linked Contents folder would let the bundle borrow another app's
        // property list; it must be a folder of the bundle itself.
        fs::path contents = item / "Contents";
        if (::lstat(contents.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        // The user writes the Trash: the file is judged on the descriptor
        // the read uses, which a link or a FIFO swapped in cannot be.
        std::string document = platform::readFileOwnedBy(contents / "Info.plist", {0, user}, 1024 * 1024);
        return propertyListString(document, "CFBundleIdentifier") == Brand::bundleId &&
               propertyListString(document, "CFBundleExecutable") == requiredExecutable;
    } catch (const std::exception&) {
        return false;
    }
}

std::string bookmark(const fs::path& item) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) throw lastError("cannot bookmark the application");
    nlohmann::json data = {{"path", item.string()},
                           {"device", static_cast<std::uint64_t>(st.st_dev)},
                           {"inode", static_cast<std::uint64_t>(st.st_ino)}};
    if (auto handle = platform::fileHandle(item)) {
        data["mountID"] = handle->mountID;
        data["handleType"] = handle->type;
        data["handle"] =
            encodeBase64(std::string_view(reinterpret_cast<const char*>(handle->bytes.data()), handle->bytes.size()));
    }
    return data.dump();
}

fs::path resolve(const std::string& bookmarkData) {
    auto data = nlohmann::json::parse(bookmarkData, nullptr, false);
    auto isNumber = [&](const char* key) { return data.contains(key) && data[key].is_number_unsigned(); };
    auto isOptionalInteger = [&](const char* key) { return !data.contains(key) || data[key].is_number_integer(); };
    if (!data.is_object() || !data.contains("path") || !data["path"].is_string() || !isNumber("device") ||
        !isNumber("inode") || !isOptionalInteger("mountID") || !isOptionalInteger("handleType"))
        throw std::system_error(EINVAL, std::generic_category(), "the bookmark data is not readable");
    const auto device = data["device"].get<std::uint64_t>();
    const auto inode = data["inode"].get<std::uint64_t>();
    auto same = [&](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device &&
               static_cast<std::uint64_t>(st.st_ino) == inode;
    };

    // The kernel's handle follows the item across renames in its file system.
    if (data.contains("handle") && data["handle"].is_string()) {
        auto bytes = decodeBase64Text(data["handle"].get<std::string>());
        if (bytes && bytes->size() <= platform::maximumFileHandleBytes) {
            platform::FileHandle handle{data.value("mountID", -1), data.value("handleType", 0),
                                        std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
            if (auto current = platform::currentPath(handle); current && same(*current)) return *current;
        }
    }
    // Without the handle (no privilege for it), the recorded path still
    // counts when it holds the same item.
    fs::path recorded = data["path"].get<std::string>();
    if (same(recorded)) return recorded;
    throw std::system_error(ENOENT, std::generic_category(), "the bookmarked application cannot be found");
}

}  // namespace Brisko::TrashedApplication
