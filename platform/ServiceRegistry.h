#pragma once
// The system's registry of the app's launch daemons, as ServiceManagement
// keeps it on a Mac: whether the daemon that ships in the bundle under a
// property-list name is registered, and whether the user has approved it.
//
// Linux has no such registry, so the layer keeps one JSON record per
// property list under the sandbox root
// ("/Library/Preferences/com.velkovpn.desktop.servicemanagement/<plist>.json"
// through platform::systemPath), replaced atomically (0600 in a 0700 folder).
// The daemon itself is an outside component: registering records the wish
// and starts nothing.
//
// - status(): notRegistered without a record; enabled once registered and
//   approved; requiresApproval while registered and the user's approval is
//   withheld (setApprovalRequired, the switch a user would flip in the
//   system's settings); notFound for a name that is not a plain file name.
// - registerDaemon() keeps the approval switch as it stands; a record whose
//   "registrationFails" is true refuses it (the stand-in's failing switch).
// - Failures raise std::system_error with the cause; an unreadable or
//   malformed record reads as notFound and is never repaired by a read.
//
// Thread safety: blocking file calls from any thread; one process's calls
// are serialised by a lock of the layer.
#include <filesystem>
#include <string_view>

namespace platform::ServiceRegistry {

enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::filesystem::path recordPath(std::string_view plist);
Status status(std::string_view plist);
void registerDaemon(std::string_view plist);
// Removing a daemon that is not registered is no failure.
void unregisterDaemon(std::string_view plist);
// The user's approval switch; it lasts across registrations.
void setApprovalRequired(std::string_view plist, bool required);
// The failing switch: the next registrations are refused while it is set.
void setRegistrationFails(std::string_view plist, bool fails);

}  // namespace platform::ServiceRegistry
