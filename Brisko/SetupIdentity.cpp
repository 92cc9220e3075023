/*
 * Writes code-signing requirement texts and checks files, bundles, the running process and
 * callers. The text builders check the form of team and identifiers before using them;
 * validateStaticCode() compiles such a text and verifies code against it. ownTeam() reads the team
 * from the process's own signature once that has verified. Failures here end in refuse(), except
 * in acceptsCaller(), which answers with false.
 */
#include "Brisko/SetupIdentity.h"

#include "Brisko/Brand.h"
#include "Brisko/HelperControlError.h"
#include "platform/CodeSignature.h"

namespace Brisko::SetupIdentity {
namespace {

// Stops the build unless the service name is the bundle identifier plus ".setup", whose length is
// the 6. The size is compared first so that substr stays in range.
static_assert(service.size() == Brand::bundleId.size() + 6 &&
              service.substr(0, Brand::bundleId.size()) == Brand::bundleId &&
              service.substr(Brand::bundleId.size()) == ".setup");
static_assert(plist.size() == service.size() + 6 && plist.substr(0, service.size()) == service &&
              plist.substr(service.size()) == ".plist");

// Begins with the quote that closes the team value, so it has to be appended directly after the
// team.
constexpr std::string_view markers =
    "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists";

[[noreturn]] void refuse() { throw HelperControlException(HelperControlError::untrustedPeer); }

}  // namespace

std::string requirement(std::string_view identifier, std::string_view team) {
    // Both values go between quotes without escaping, so their form is checked before any text is
    // built.
    if (!platform::isTeamIdentifier(team)) refuse();
    if (!platform::isSigningIdentifier(identifier)) refuse();
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and certificate leaf[subject.OU] = \"";
    text += team;
    text += markers;
    return text;
}

std::string combinedRequirement(const std::vector<std::string>& identifiers, std::string_view team) {
    if (identifiers.empty()) refuse();
    if (!platform::isTeamIdentifier(team)) refuse();
    for (const auto& identifier : identifiers) {
        if (!platform::isSigningIdentifier(identifier)) refuse();
    }
    // The general form below would put parentheses around a single identifier and so give a
    // different text.
    if (identifiers.size() == 1) return requirement(identifiers.front(), team);
    // For identifiers a and b the middle reads (identifier "a" or identifier "b"). The parentheses
    // are needed because "and" binds tighter than "or"; without them the team condition would
    // apply to the last identifier only.
    std::string text = "anchor apple generic and (";
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (i > 0) text += " or ";
        text += "identifier \"" + identifiers[i] + "\"";
    }
    text += ") and certificate leaf[subject.OU] = \"";
    text += team;
    text += markers;
    return text;
}

std::string ownTeam() {
    auto keys = platform::trustedTeamKeys();
    auto verdict = platform::verifyOwnExecutable(*keys);
    // The signature is read only after the verdict is satisfied, so the team comes from a
    // signature that verified.
    if (!verdict.satisfied()) refuse();
    std::string team = verdict.signature()->team;
    // Refuses a team of the wrong form; the text itself is not needed.
    (void)requirement(service, team);
    return team;
}

void validateStaticCode(const std::filesystem::path& code, std::string_view identifier, std::string_view team,
                        bool nested) {
    auto text = requirement(identifier, team);
    auto compiled = platform::CodeRequirement::parse(text);
    if (!compiled) refuse();
    auto keys = platform::trustedTeamKeys();
    if (!platform::verifyCode(code, &*compiled, *keys, nested).satisfied()) refuse();
}

void validateApplication(std::string_view team) { validateStaticCode(Brand::appPath(), Brand::bundleId, team, true); }

bool acceptsCaller(std::uint32_t uid, std::uint32_t consoleUID, std::string_view executable) {
    if (uid < 501 || uid > 65535) return false;
    // User 501 is refused while 502 owns the console, even when the executable path is right.
    if (uid != consoleUID) return false;
    // Compared as text: a copy elsewhere, a link or a path differing in case
    // is another executable.
    return executable == (Brand::appPath() / "Contents/MacOS/Wrenfield").string();
}

}  // namespace Brisko::SetupIdentity
