/*
 * Checks what holds across the whole C interface: who owns returned strings, how malformed text is
 * treated, and the shape of the revision constant. It also tests the two text helpers for UTF-8
 * checking and trimming directly. The rule for malformed text is shared: a bad argument must act
 * like a null one, so each function is asked in a case where that shows.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ambrel/Text.h"
#include "ambrel/vpn_client.h"

namespace {

TEST(Interface, RevisionIsSixtyFourLowercaseHexDigits) {
    ASSERT_EQ(std::strlen(ambrel_revision), 64u);
    // The hexadecimal test accepts capitals A to F too, so they are ruled out separately.
    for (char c : std::string(ambrel_revision))
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << c;
}

TEST(Interface, FreeAcceptsNull) { vpn_client_string_free(nullptr); }

// Returned strings belong to the caller until freed. Two are held while four threads each make and
// free 400 others; a shared buffer would show up as changed text.
TEST(Interface, OwnedStringsOutliveOtherCallsOnOtherThreads) {
    const char* defaults = R"({"language":"en"})";
    char* kept = vpn_client_recover_preferences(R"({"language":"ru"})", defaults);
    // Even a null request returns an owned string with the text "null", which has to be freed like
    // the others.
    char* site = vpn_client_sites(nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(site, nullptr);
    std::string keptCopy = kept;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([defaults] {
            for (int i = 0; i < 200; ++i) {
                vpn_client_string_free(vpn_client_recover_preferences("{}", defaults));
                vpn_client_string_free(vpn_client_sites("{\"op\":\"validate\"}"));
            }
        });
    }
    // The threads must finish before the comparison, or later calls could go unnoticed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(keptCopy, kept);
    EXPECT_STREQ(site, "null");
    vpn_client_string_free(kept);
    vpn_client_string_free(site);
}

// Each kind of malformed text must give the result of an absent value.
TEST(Interface, MalformedUtf8CountsAsAbsent) {
    // The row that begins with "active" shows that a valid word does not save a string with a bad
    // byte after it.
    const char* malformed[] = {
        "\xFF",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "active\x80",
        "\xE2\x82",
        "\xC3",
    };
    // Absence has a different effect for each argument. A missing phase settles to "loading", a
    // missing account status does not stop "connected", a missing version refuses an install, and
    // a missing attempted version permits it.
    for (const char* text : malformed) {
        EXPECT_FALSE(ambrel::text::isUtf8(text)) << "case " << (&text - malformed);
        EXPECT_EQ(vpn_client_command_admission(text), vpn_client_command_admission(nullptr));
        EXPECT_EQ(vpn_client_phase_flags(text), vpn_client_phase_flags(nullptr));
        EXPECT_STREQ(vpn_client_settled(text, true, "active", true, false, true), "loading");
        EXPECT_STREQ(vpn_client_settled("connected", true, text, true, false, true), "connected");
        EXPECT_TRUE(vpn_client_account_requires_disconnect(text));
        EXPECT_FALSE(vpn_client_device_requires_disconnect(text));
        EXPECT_FALSE(vpn_client_invalidates_session(text));
        EXPECT_FALSE(vpn_client_cached_profile_allowed(text, nullptr));
        EXPECT_TRUE(vpn_client_cached_profile_allowed("unavailable", text));
        EXPECT_FALSE(vpn_client_completes_update_recovery(true, true, text));
        EXPECT_FALSE(vpn_client_should_auto_apply_idle(text, 1000, false, 0, true, "2", nullptr));
        EXPECT_FALSE(vpn_client_should_auto_apply_idle("disconnected", 1000, false, 0, true, text, nullptr));
        EXPECT_TRUE(vpn_client_should_auto_apply_idle("disconnected", 1000, false, 0, true, "2", text));
        EXPECT_FALSE(vpn_client_should_auto_apply_startup(text, "1", nullptr, true, false));
        EXPECT_FALSE(vpn_client_should_auto_apply_startup("2", text, nullptr, true, false));
        EXPECT_TRUE(vpn_client_should_auto_apply_startup("2", "1", text, true, false));
        // Malformed defaults give a null pointer and not a string, so there is nothing to free.
        EXPECT_EQ(vpn_client_recover_preferences("{}", text), nullptr);
        char* sites = vpn_client_sites(text);
        EXPECT_STREQ(sites, "null");
        vpn_client_string_free(sites);
    }
}

// An empty string is well formed, so it counts as a present value and not as an absent one.
TEST(Interface, WellFormedUtf8IsAccepted) {
    for (const char* text :
         {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(ambrel::text::isUtf8(text)) << text;
    }
}

// Only the ends are trimmed, so the space inside "a b" stays. White space made of several bytes is
// removed as whole characters, and a lone accented letter must come back complete.
TEST(Interface, TrimsUnicodeWhiteSpace) {
    using ambrel::text::trimWhiteSpace;
    EXPECT_EQ(trimWhiteSpace(" \t\r\n\v\f a b \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trimWhiteSpace("\xC2\x85x\xE2\x80\x8A"), "x");
    EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trimWhiteSpace("   "), "");
    EXPECT_EQ(trimWhiteSpace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
