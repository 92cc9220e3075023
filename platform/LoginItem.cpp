/*
 * Manages the app's autostart entry, a single desktop file whose presence and content are the
 * whole state. Each function works out the path from the environment again and looks at the file
 * itself, so changes made by other programs are seen on the next call. Links are examined, not
 * followed.
 */
#include "platform/LoginItem.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/DevelopmentSettings.h"
#include "platform/UserAccount.h"

namespace platform::LoginItem {
namespace {

constexpr const char* entryName = "com.velkovpn.desktop.desktop";

// A relative XDG_CONFIG_HOME is ignored, as if unset. Throws when the home folder is needed but
// unknown.
std::filesystem::path configHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    auto home = homeFolder();
    if (!home) throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    return std::filesystem::path(*home) / ".config";
}

}  // namespace

std::filesystem::path entryPath() { return configHome() / "autostart" / entryName; }

Status status() {
    std::error_code error;
    const auto path = entryPath();
    // Does not follow links, so even a dangling link is seen as an entry rather than as not found.
    const auto kind = std::filesystem::symlink_status(path, error).type();
    if (kind == std::filesystem::file_type::not_found) return Status::notRegistered;
    if (kind != std::filesystem::file_type::regular) return Status::enabled;
    std::string text;
    try {
        text = readFile(path, 64 * 1024);
    } catch (const std::exception&) {
        return Status::enabled;
    }
    // The leading newline ties the match to the start of a line, so "X-Hidden=true" does not
    // count.
    return text.find("\nHidden=true") == std::string::npos ? Status::enabled : Status::notRegistered;
}

void registerItem(const std::filesystem::path& executable) {
    const std::string text = executable.string();
    if (!executable.is_absolute() || !safeForScriptsAndPropertyLists(text) || text.find('\t') != std::string::npos)
        throw std::system_error(EINVAL, std::generic_category(), "the executable path cannot be an autostart entry");
    createDirectories(entryPath().parent_path(), 0700);
    // Exec takes its argument as a quoted word: quotes, backslashes and the
    // field codes' "%" are escaped so the path stays one word.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single "%" would start a field code, so it is doubled: /opt/50%/x is written as
        // "/opt/50%%/x".
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\"";
    // Replaces the whole entry, so an earlier Hidden=true is lost and status() reports enabled
    // again.
    writeFileAtomically(entryPath(),
                        "[Desktop Entry]\nType=Application\nName=VelkoVPN\nExec=" + quoted +
                            "\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
                        0600);
}

void unregister() {
    const auto path = entryPath();
    std::error_code error;
    const auto kind = std::filesystem::symlink_status(path, error).type();
    // Nothing to remove counts as success, so repeated calls do no harm.
    if (kind == std::filesystem::file_type::not_found) return;
    if (kind != std::filesystem::file_type::regular)
        throw std::system_error(EPERM, std::generic_category(), "the autostart entry is not a file of this app");
    // remove returns false without an error if the file vanished after the check above, which is
    // also success.
    if (!std::filesystem::remove(path, error) && error)
        throw std::system_error(error, "cannot remove the autostart entry");
}

}  // namespace platform::LoginItem
