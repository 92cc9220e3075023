#pragma once
// The strict confirmation that the app bundle now lies in the user's Trash
// and is this product's app, which the removal after the Trash waits for,
// and a durable reference to the installed bundle that survives its move.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace Brisko::TrashedApplication {

// The app's only supported location (under the sandbox root in a
// development build).
const std::filesystem::path& installed();

// The user's Trash as freedesktop.org's Trash layout has it: the
// home trash "Trash" in the data home, with the trashed items in "files" and
// one "info/<name>.trashinfo" beside each, which every file manager writes
// (and `gio trash` too) and the app's own uninstall writes as well.
//
// The data home is always the default one, HOME/.local/share, never
// $XDG_DATA_HOME: the helper runs as root and learns only the owner's home
// from the user database, not the owner's environment, and the app's
// uninstall must move the bundle where the helper looks. A desktop whose
// data home lies elsewhere has its Trash there, which the helper does not
// watch; such a user removes the app with the app's own uninstall command.
std::filesystem::path trashFolder(const std::filesystem::path& home);
std::filesystem::path trashFiles(const std::filesystem::path& home);
std::filesystem::path trashInfo(const std::filesystem::path& home, const std::string& name);
// The ".trashinfo" text of an item trashed from `original` (an absolute
// path) at `when`: its path percent-encoded byte by byte, and the local time.
std::string trashInfoRecord(const std::filesystem::path& original, std::time_t when);

// True only when installed is gone, the candidate lies directly in home's
// Trash "files" folder with no symbolic link on its path and its
// ".trashinfo" is a regular file in "info", and it is a bundle with this
// product's identifier and executable. Any doubt gives false.
bool confirmed(const std::filesystem::path& candidate, const std::filesystem::path& installed,
               const std::filesystem::path& home);
// The same for the home of `user`, whose folders (and root's) may lie on the
// home's path: what root's helper asks about its owner's Trash.
bool confirmed(const std::filesystem::path& candidate, const std::filesystem::path& installed,
               const std::filesystem::path& home, uid_t user);

// A reference to the item that still finds it after a move within its file
// system: the kernel's file handle, with the path, device and inode it had.
// Throws std::system_error when none can be made.
std::string bookmark(const std::filesystem::path& item);
// The item's current location. Throws std::system_error when the data does
// not resolve; never mounts anything.
std::filesystem::path resolve(const std::string& bookmarkData);

// The string value of a key of a property list's top-level dictionary (XML
// or binary), or empty when the document does not parse, the key is missing
// or its value is no string.
std::string propertyListString(const std::string& document, std::string_view key);

}  // namespace Brisko::TrashedApplication
