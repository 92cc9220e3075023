#pragma once
// The strict confirmation that the app bundle now lies in the user's Trash
// and is this product's app, which the removal after the Trash waits for,
// and a durable reference to the installed bundle that survives its move.
#include <cstdint>
#include <filesystem>
#include <string>

namespace Brisko::TrashedApplication {

// The app's only supported location (under the sandbox root in a
// development build).
const std::filesystem::path& installed();

// True only when installed is gone, the candidate lies directly in home's
// .Trash with no symbolic link on its path, and it is a bundle with this
// product's identifier and executable. Any doubt gives false.
bool confirmed(const std::filesystem::path& candidate, const std::filesystem::path& installed,
               const std::filesystem::path& home);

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
