/*
 * Reads a requirement text by taking away its fixed start and its fixed end, then the team, and
 * last the identifier clauses in what remains. A piece that does not match ends the parse without
 * a value, so a returned requirement holds a well-formed team and at least one well-formed
 * identifier. A later check asks allows, which compares whole strings.
 */
#include "platform/CodeRequirement.h"

#include <algorithm>

namespace platform {
namespace {

// The fixed tail of both requirement forms: the Developer ID markers of the
// intermediate and the leaf certificate. On this platform they stand for
// "signed with the team's key", which the signature check itself proves.
constexpr std::string_view requirementAnchor = "anchor apple generic and ";
constexpr std::string_view requirementTeamPrefix = " and certificate leaf[subject.OU] = \"";
constexpr std::string_view requirementTail =
    "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists";

}  // namespace

bool isTeamIdentifier(std::string_view text) {
    // Compared by character ranges, not isalnum, so the locale plays no part.
    if (text.size() != 10) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool isSigningIdentifier(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    // substr shortens its count to the text's length, so a text shorter than the anchor compares
    // unequal instead of throwing.
    if (text.substr(0, requirementAnchor.size()) != requirementAnchor) return std::nullopt;
    text.remove_prefix(requirementAnchor.size());
    if (text.size() < requirementTail.size() || text.substr(text.size() - requirementTail.size()) != requirementTail) {
        return std::nullopt;
    }
    text.remove_suffix(requirementTail.size());

    // What follows the last team prefix must be exactly ten characters, so nothing can stand
    // between the team and the tail.
    auto teamStart = text.rfind(requirementTeamPrefix);
    if (teamStart == std::string_view::npos) return std::nullopt;
    CodeRequirement requirement;
    requirement.team = std::string(text.substr(teamStart + requirementTeamPrefix.size()));
    if (!isTeamIdentifier(requirement.team)) return std::nullopt;
    std::string_view clauses = text.substr(0, teamStart);

    // Takes one clause off the front of rest and stores its identifier. From identifier "a.b" or
    // identifier "c" it stores a.b and leaves the text that begins with the joiner.
    auto takeIdentifier = [&](std::string_view& rest) -> bool {
        constexpr std::string_view open = "identifier \"";
        if (rest.substr(0, open.size()) != open) return false;
        rest.remove_prefix(open.size());
        auto quote = rest.find('"');
        if (quote == std::string_view::npos) return false;
        std::string identifier(rest.substr(0, quote));
        if (!isSigningIdentifier(identifier)) return false;
        requirement.identifiers.push_back(std::move(identifier));
        rest.remove_prefix(quote + 1);
        return true;
    };

    if (!clauses.empty() && clauses.front() == '(') {
        // The several-identifier form: at least two clauses joined by " or ".
        if (clauses.back() != ')') return std::nullopt;
        // A lone "(" was refused above, since its last character is not ")", so there are at least
        // two characters here and the subtraction cannot wrap.
        std::string_view rest = clauses.substr(1, clauses.size() - 2);
        if (!takeIdentifier(rest)) return std::nullopt;
        while (!rest.empty()) {
            constexpr std::string_view joiner = " or ";
            if (rest.substr(0, joiner.size()) != joiner) return std::nullopt;
            rest.remove_prefix(joiner.size());
            if (!takeIdentifier(rest)) return std::nullopt;
        }
        // One identifier in parentheses is refused: a single identifier is written without them.
        if (requirement.identifiers.size() < 2) return std::nullopt;
    } else {
        std::string_view rest = clauses;
        if (!takeIdentifier(rest) || !rest.empty()) return std::nullopt;
    }
    return requirement;
}

bool CodeRequirement::allows(std::string_view identifier, std::string_view signingTeam) const {
    if (signingTeam != team) return false;
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

}  // namespace platform
