/*
 * Tests which URLs count as plain web URLs, and that openWebURL hands an accepted one unchanged to
 * a recording xdg-open.
 */
#include "platform/UrlOpener.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/tests/StandInTools.h"

namespace {

TEST(UrlOpener, OnlyPlainWebURLsAreHandedOver) {
    struct Case {
        std::string url;
        bool web;
    };
    // The scheme must be lower case and a host must follow it; white space and the 9020-character
    // URL are refused.
    const std::vector<Case> cases = {
        {"https://velkovpn.com/billing", true},
        {"http://127.0.0.1:8080/", true},
        {"https://example.com/a?b=c#d", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n--new-window", false},
        {"--help", false},
        {"https://example.com/" + std::string(9000, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isWebURL(c.url), c.web) << c.url;
}

TEST(UrlOpener, TheOpenerGetsTheURLAsItsOneArgument) {
    platform::testing::StandInTools tools({"/usr/bin/xdg-open"});
    EXPECT_FALSE(platform::openWebURL("file:///etc/passwd"));
    EXPECT_TRUE(platform::openWebURL("https://velkovpn.com/billing?x='$(id)'"));
    // The log line may arrive after openWebURL has returned, so this polls for up to 500 times 20
    // ms, ten seconds.
    for (int i = 0; i < 500 && tools.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One exact line proves that the file URL started nothing and that no shell expanded the
    // quotes or $(id).
    EXPECT_EQ(tools.lines(), std::vector<std::string>{"xdg-open https://velkovpn.com/billing?x='$(id)'"});
}

}  // namespace
