#pragma once
// The root shell script that installs the helper and the routing engine: it
// copies both into a stage, checks their pinned digests and signatures,
// swaps the release under a rollback journal and keeps the old release until
// the new helper answers its installing user.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Brisko::HelperInstallation {

// Reads Sentrel and vpn-plovek from the app's resources folder, pins their
// SHA-256 digests and builds the install text. Throws
// HelperControlException (invalidMessage for a bad owner, folder or file
// size; untrustedPeer for a malformed team) or std::system_error when an
// executable cannot be read.
std::string script(const std::filesystem::path& resources, std::uint32_t owner, std::string_view team);

// The install text for two absolute executable paths and their digests.
std::string plan(std::string_view helper, std::string_view core, std::string_view helperHash, std::string_view coreHash,
                 std::uint32_t owner, std::string_view team);

// The removal text for an uninstall that the user started.
std::string uninstallPlan(std::uint32_t owner);

extern const std::string_view stopJobFunction;

}  // namespace Brisko::HelperInstallation
