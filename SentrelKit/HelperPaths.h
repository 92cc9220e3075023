#pragma once
// The helper's four places: its install folder, its state folder, its run
// folder and its launchd property list. Each is Brand's path mapped onto this
// machine (under the sandbox root in a development build), read afresh on
// every call, so concurrent readers always agree. Never throws for the
// built-in paths.
#include <filesystem>

namespace SentrelKit::HelperPaths {

// "/Library/PrivilegedHelperTools/com.velkovpn.desktop/current"
std::filesystem::path install();
// "/Library/Application Support/VelkoVPN"
std::filesystem::path state();
// "/var/run/com.velkovpn.desktop"
std::filesystem::path runtime();
// "/Library/LaunchDaemons/com.velkovpn.desktop.plist"
std::filesystem::path daemon();

}  // namespace SentrelKit::HelperPaths
