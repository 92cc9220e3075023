#pragma once
// The system's store of the app's content-filter configuration, which the
// kill switch follows: on a Mac the system keeps it, and only the app that
// owns it may change it. Here the guard (root) keeps it, as a document only
// root writes (platform/NetworkExtensionPreferences.h), and changes it for
// the app alone: a call on the guard's store socket from a process signed as
// the app by the guard's own team and running as the user the guard serves.
// A plain process of that user can neither write the document nor make the
// call, so it cannot open the gate.
//
// setFilterEnabled: the app's side. Root (the tests, the guard itself)
// writes the document directly; any other process asks the guard, which
// answers within the time-out. Throws platform::NetworkExtensionError with
// the system's wording ("The configuration cannot be saved.") when the
// guard cannot be reached, is not root's, refuses or does not answer.
// Thread safety: any thread; each call is one blocking exchange.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/NetworkExtensionPreferences.h"
#include "platform/Xpc.h"

namespace Brisko::FilterStore {

// "setFilterEnabled:reply:" (Boolean) -> Boolean.
const platform::XpcInterface& remoteInterface();
// The guard's store socket for a signing team.
std::filesystem::path socketPath(const std::string& team);
// The app's configuration, whose packet provider is the guard.
platform::FilterConfiguration ours(bool enabled);
// Whether a configuration is exactly ours(enabled) for its enabled flag.
bool isOurs(const platform::FilterConfiguration& configuration);

void setFilterEnabled(bool enabled, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace Brisko::FilterStore
