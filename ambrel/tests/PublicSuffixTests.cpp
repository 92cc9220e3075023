#include "ambrel/PublicSuffix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace ambrel::sites;

// Names in and around every rule of the system's list, as the list's own
// rule forms put them: the rule, one and two labels below it, and for a
// wildcard or an exception the name the rule is written against.
std::vector<std::string> namesAroundRules() {
    std::vector<std::string> names{
        "com",
        "example.com",
        "www.example.com",
        "co.uk",
        "example.co.uk",
        "a.b.example.co.uk",
        "github.io",
        "x.github.io",
        "unknowntld",
        "foo.unknowntld",
        "a.foo.unknowntld",
        "kawasaki.jp",
        "city.kawasaki.jp",
        "x.city.kawasaki.jp",
        "other.kawasaki.jp",
        "x.other.kawasaki.jp",
        "a..b",
        "a.b.",
        ".example.com",
        "",
    };
    std::ifstream list("/usr/share/publicsuffix/public_suffix_list.dat");
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line.starts_with("//")) continue;
        line = line.substr(0, line.find_first_of(" \t\r"));
        if (line.starts_with("!")) line.erase(0, 1);
        if (line.starts_with("*.")) line.erase(0, 2);
        for (const char* below : {"", "x.", "x.y."}) names.push_back(below + line);
    }
    return names;
}

// Each answer must be the one that finding the registrable domain gives.
TEST(PublicSuffix, PolicyQuestionsAgreeWithTheRegistrableDomain) {
    const auto names = namesAroundRules();
    EXPECT_GT(names.size(), 1000u) << "the system's public suffix list was not read";
    for (const auto& name : names) {
        const auto domain = registrableDomainIn(name);
        EXPECT_EQ(hasRegistrableDomain(name), domain.has_value()) << name;
        EXPECT_EQ(isRegistrableDomain(name), domain == std::string_view(name)) << name;
    }
}

TEST(PublicSuffix, PolicyQuestionsRefuseWhatTheListIsNotAsked) {
    using namespace std::string_literals;
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(57, 'd') + ".com";
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_TRUE(hasRegistrableDomain(longest));
    EXPECT_FALSE(hasRegistrableDomain("e" + longest));
    EXPECT_FALSE(isRegistrableDomain("e" + std::string(250, 'f') + ".com"));
    // libpsl reads to a NUL, which would judge only the part in front of it.
    EXPECT_FALSE(hasRegistrableDomain("example.com\0.co.uk"s));
    EXPECT_FALSE(isRegistrableDomain("example.com\0"s));
}

}  // namespace
