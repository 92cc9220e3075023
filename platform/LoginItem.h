#pragma once
// The app's login item, as an XDG autostart entry of the user's desktop:
// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (XDG_CONFIG_HOME defaults
// to HOME/.config). Its status uses ServiceManagement's four values; this
// platform never asks for approval, so requiresApproval never appears.
//
// - enabled: the entry exists and is not hidden ("Hidden=true");
//   notRegistered otherwise. An entry that is not a regular file (a folder,
//   a link) counts as registered by someone else: status enabled, and
//   unregister() fails rather than follow or delete it.
// - registerItem writes the entry atomically (0600); the executable path must
//   be absolute and free of line breaks and markup, so it cannot add keys.
// - Failures raise std::system_error with the cause.
//
// Thread safety: blocking file calls; any thread.
#include <filesystem>
#include <string>

namespace platform::LoginItem {

enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::filesystem::path entryPath();
Status status();
void registerItem(const std::filesystem::path& executable);
void unregister();

}  // namespace platform::LoginItem
