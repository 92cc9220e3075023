#pragma once
// The code requirements this platform reads: which signing identifiers of
// which team a check accepts. Only the two forms the shared core writes are
// known; a requirement names the identifiers and the team, and the signature
// layer (platform/CodeSignature.h) proves that the code was signed by them.
//
// Parsing is pure and thread-safe; it fails by giving no value, never by
// throwing, and it accepts no other spelling of either form.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "^[A-Z0-9]{10}$": ten upper-case ASCII letters or digits.
bool isTeamIdentifier(std::string_view text);
// "^[A-Za-z0-9.-]+$": ASCII letters, digits, dots and hyphens, at least one.
bool isSigningIdentifier(std::string_view text);

// A requirement in exactly one of the two forms the shared core writes:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM" and <Developer ID markers>
//   anchor apple generic and (identifier "A" or identifier "B" ...) and certificate leaf[subject.OU] = "TEAM" and
//   <markers>
// Any other text, any malformed identifier or team, is refused.
struct CodeRequirement {
    std::vector<std::string> identifiers;
    std::string team;
    // Of those, the programs that write code at run time (a web view's
    // script engine), whose peer check allows anonymous executable memory.
    // Set by the caller that knows its peers; never part of the text.
    std::vector<std::string> writesCode;

    static std::optional<CodeRequirement> parse(std::string_view text);
    bool allows(std::string_view identifier, std::string_view signingTeam) const;
};

}  // namespace platform
