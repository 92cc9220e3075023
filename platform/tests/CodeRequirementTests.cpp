/*
 * Feeds requirement texts to CodeRequirement::parse and checks what it accepts and what it
 * refuses. Accepted texts name either one identifier or a parenthesised list joined by "or",
 * followed by a team and two certificate markers. The refused ones mostly differ from an accepted
 * text in a single detail, which shows that the match is exact.
 */
#include "platform/CodeRequirement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::CodeRequirement;

constexpr const char* team = "QZ7RM4KX2P";
constexpr const char* otherTeam = "OTHER00001";
constexpr const char* helperId = "com.velkovpn.desktop.helper";

const std::string markers =
    " and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] "
    "exists";

// The identifier and team go in unescaped, so a test can pass a quote and change the structure of
// the text.
std::string single(const std::string& identifier, const std::string& teamId) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + teamId +
           "\"" + markers;
}

}  // namespace

TEST(CodeRequirement, ParsesExactlyTheTwoFormsTheCoreWrites) {
    auto one = CodeRequirement::parse(single(helperId, team));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->identifiers, std::vector<std::string>{helperId});
    EXPECT_EQ(one->team, team);

    // The repeated identifier is deliberate: the parsed list keeps the order of the text and its
    // duplicates.
    auto several = CodeRequirement::parse(
        "anchor apple generic and (identifier \"com.velkovpn.desktop\" or identifier \"com.velkovpn.desktop.cli\" or "
        "identifier \"com.velkovpn.desktop\") and certificate leaf[subject.OU] = \"QZ7RM4KX2P\"" +
        markers);
    ASSERT_TRUE(several);
    EXPECT_EQ(several->identifiers,
              (std::vector<std::string>{"com.velkovpn.desktop", "com.velkovpn.desktop.cli", "com.velkovpn.desktop"}));
    // Both parts must match: a listed identifier with another team is refused, and so is the right
    // team with an identifier outside the list.
    EXPECT_TRUE(several->allows("com.velkovpn.desktop.cli", team));
    EXPECT_FALSE(several->allows("com.velkovpn.desktop.cli", otherTeam));
    EXPECT_FALSE(several->allows("com.velkovpn.desktop.helper", team));
}

TEST(CodeRequirement, RefusesEveryOtherText) {
    const std::string good = single(helperId, team);
    // Among the near misses are a trailing newline, a leading space, a missing last letter, a
    // lower-case team and a team of nine characters instead of ten. The identifier with a quote in
    // it would otherwise read as two identifiers joined by "or". Parentheses around a single
    // identifier are refused too, as are a list without them, a missing leaf marker and a repeated
    // team clause.
    const std::vector<std::string> refused = {
        "",
        "anchor apple",
        good + "\n",
        " " + good,
        good.substr(0, good.size() - 1),
        "anchor apple and identifier \"" + std::string(helperId) + "\" and certificate leaf[subject.OU] = \"" + team +
            "\"" + markers,
        single(helperId, "qz7rm4kx2p"),
        single(helperId, "QZ7RM4KX2"),
        single("com.velkovpn\" or identifier \"evil", team),
        single("has space", team),
        single("", team),
        "anchor apple generic and (identifier \"" + std::string(helperId) +
            "\") and certificate leaf[subject.OU] = \"" + team + "\"" + markers,
        "anchor apple generic and (identifier \"a\" and identifier \"b\") and certificate leaf[subject.OU] = \"" +
            std::string(team) + "\"" + markers,
        "anchor apple generic and identifier \"a\" or identifier \"b\" and certificate leaf[subject.OU] = \"" +
            std::string(team) + "\"" + markers,
        "anchor apple generic and identifier \"" + std::string(helperId) + "\" and certificate leaf[subject.OU] = \"" +
            team + "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists",
        "anchor apple generic and identifier \"" + std::string(helperId) + "\" and certificate leaf[subject.OU] = \"" +
            team + "\" and certificate leaf[subject.OU] = \"" + team + "\"" + markers,
    };
    // Streaming the text into the check names the entry that was wrongly accepted.
    for (const auto& text : refused) EXPECT_FALSE(CodeRequirement::parse(text)) << text;
}
