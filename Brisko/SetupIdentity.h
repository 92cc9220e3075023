#pragma once
// The code-signing identity of the system's components: the requirement
// texts that name a signing identifier and team, the team of the running
// process, and the checks of bundles, files and callers built on them.
// Every refusal is HelperControlError::untrustedPeer, with no further detail.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Brisko::SetupIdentity {

// The setup service's launchd service name, which is also its signing
// identifier, and the file name of its launchd property list.
inline constexpr std::string_view service = "com.velkovpn.desktop.setup";
inline constexpr std::string_view plist = "com.velkovpn.desktop.setup.plist";

// The requirement text for one signing identifier of a team.
std::string requirement(std::string_view identifier, std::string_view team);
// The requirement text for several identifiers of one team, in their order;
// for exactly one identifier the same text as requirement().
std::string combinedRequirement(const std::vector<std::string>& identifiers, std::string_view team);

// The team identifier of the running process's own signature.
std::string ownTeam();

// Returns only when the file or bundle satisfies requirement(identifier,
// team); with `nested`, the code nested in a bundle is checked too.
void validateStaticCode(const std::filesystem::path& code, std::string_view identifier, std::string_view team,
                        bool nested);
// The same for the installed app, nested code always included.
void validateApplication(std::string_view team);

// True only for a user id from 501 to 65,535 that is the console user's,
// running exactly the installed app's executable path.
bool acceptsCaller(std::uint32_t uid, std::uint32_t consoleUID, std::string_view executable);

}  // namespace Brisko::SetupIdentity
