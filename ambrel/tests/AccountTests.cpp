/*
 * Checks the C rules that turn account, device and update facts into yes-or-no answers. The
 * account half covers forced disconnects, ended sessions and use of a cached profile. The update
 * half covers finishing a recovery and installing an update without being asked, either when idle
 * or at startup. Tables put a favourable row next to rows that differ in one fact, so a failing
 * row names the condition that moved. Null and malformed text appear beside ordinary values
 * because a C caller can pass both.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ambrel/vpn_client.h"

namespace {

// The byte 0xFF cannot occur in UTF-8, so this is the shortest malformed argument.
const char* const notUtf8 = "\xFF";

// Gives a null pointer a visible word, so that a failure message can tell it from an empty string.
const char* show(const char* s) { return s ? s : "NULL"; }

// The two rules lean in opposite directions. An account must disconnect unless its status is
// exactly "active", so null, wrong case and a trailing space all disconnect. A device stays
// connected unless its status is exactly "revoked".
TEST(AccountRules, AccountDeviceAndSession) {
    EXPECT_FALSE(vpn_client_account_requires_disconnect("active"));
    // The cast gives the braced list one element type; a bare nullptr beside string literals would
    // not compile here.
    for (const char* status : {(const char*)nullptr, "", "Active", "suspended", "expired", "active ", notUtf8}) {
        EXPECT_TRUE(vpn_client_account_requires_disconnect(status)) << show(status);
    }
    EXPECT_TRUE(vpn_client_device_requires_disconnect("revoked"));
    for (const char* status : {(const char*)nullptr, "active", "Revoked", "", notUtf8}) {
        EXPECT_FALSE(vpn_client_device_requires_disconnect(status)) << show(status);
    }
    EXPECT_TRUE(vpn_client_invalidates_session("unauthorized"));
    EXPECT_TRUE(vpn_client_invalidates_session("signInRequired"));
    for (const char* code : {(const char*)nullptr, "signinrequired", "cancelled", "", notUtf8}) {
        EXPECT_FALSE(vpn_client_invalidates_session(code)) << show(code);
    }
    EXPECT_TRUE(vpn_client_retain_device_on_sign_out());
}

// Two conditions must hold: the error code is one of the outage codes, and the account status is
// absent or exactly "active". A malformed status counts as absent, so "node_unavailable" with it
// is allowed, while "Active" is present but wrong and is refused.
TEST(AccountRules, CachedProfileAllowed) {
    struct Case {
        const char* errorCode;
        const char* accountStatus;
        bool expected;
    } cases[] = {
        {"serviceUnavailable", nullptr, true},
        {"serviceUnavailable", "expired", false},
        {"unavailable", "active", true},
        {"api_unreachable", nullptr, true},
        {"node_unavailable", notUtf8, true},
        {"node_unavailable", "Active", false},
        {"busy", "active", false},
        {nullptr, "active", false},
        {notUtf8, nullptr, false},
        {"Unavailable", nullptr, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(vpn_client_cached_profile_allowed(c.errorCode, c.accountStatus), c.expected)
            << show(c.errorCode) << " " << show(c.accountStatus);
    }
}

// The first call meets all three conditions; each later one spoils just one of them.
TEST(UpdateRules, CompletesUpdateRecovery) {
    EXPECT_TRUE(vpn_client_completes_update_recovery(true, true, "connected"));
    EXPECT_FALSE(vpn_client_completes_update_recovery(true, true, "connecting"));
    EXPECT_FALSE(vpn_client_completes_update_recovery(false, true, "connected"));
    EXPECT_FALSE(vpn_client_completes_update_recovery(true, false, "connected"));
    EXPECT_FALSE(vpn_client_completes_update_recovery(true, true, nullptr));
    EXPECT_FALSE(vpn_client_completes_update_recovery(true, true, notUtf8));
}

// The defaults describe a case where the update may install, so a table row states only the facts
// it changes. A new field needs a favourable default, or the existing rows would start failing for
// a reason they do not name.
struct Idle {
    const char* phase = "disconnected";
    std::uint64_t idleSeconds = 900;
    bool windowVisible = false;
    std::uint64_t traffic = 0;
    bool sampled = true;
    const char* version = "2.0";
    const char* attempted = nullptr;
    bool ask() const {
        return vpn_client_should_auto_apply_idle(phase, idleSeconds, windowVisible, traffic, sampled, version,
                                                 attempted);
    }
};

// The limits are tested on both sides: 900 idle seconds pass and 899 do not, 524288 bytes of
// traffic (512 * 1024) pass and 524289 do not. Traffic and its sample matter only in the connected
// phase, which is why a disconnected client passes with the largest count and no sample.
TEST(UpdateRules, IdleAutoInstall) {
    struct Case {
        const char* what;
        Idle facts;
        bool expected;
    } cases[] = {
        {"favourable", {}, true},
        {"signed out", {.phase = "signedOut"}, true},
        {"899 s idle", {.idleSeconds = 899}, false},
        {"huge idle", {.idleSeconds = UINT64_MAX}, true},
        {"window visible", {.windowVisible = true}, false},
        {"connected, 512 KiB", {.phase = "connected", .traffic = 524288}, true},
        {"connected, one byte more", {.phase = "connected", .traffic = 524289}, false},
        {"connected, no sample", {.phase = "connected", .sampled = false}, false},
        {"disconnected ignores traffic", {.traffic = UINT64_MAX, .sampled = false}, true},
        {"connecting", {.phase = "connecting"}, false},
        {"no phase", {.phase = nullptr}, false},
        {"phase not UTF-8", {.phase = notUtf8}, false},
        {"no version", {.version = nullptr}, false},
        {"empty version", {.version = ""}, false},
        {"already attempted", {.attempted = "2.0"}, false},
        {"other version attempted", {.attempted = "1.9"}, true},
        {"attempted not UTF-8", {.attempted = notUtf8}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.facts.ask(), c.expected) << c.what;
}

// An offered version must be present and differ from both the running and the attempted one. A
// missing or malformed running version refuses, whereas a null attempted version means no earlier
// try.
TEST(UpdateRules, StartupAutoInstall) {
    struct Case {
        const char *version, *running, *attempted;
        bool helperReady, blocked, expected;
    } cases[] = {
        {"2.0", "1.0", nullptr, true, false, true},    {"2.0", "2.0", nullptr, true, false, false},
        {"", "1.0", nullptr, true, false, false},      {nullptr, "1.0", nullptr, true, false, false},
        {"2.0", nullptr, nullptr, true, false, false}, {"2.0", notUtf8, nullptr, true, false, false},
        {"2.0", "1.0", nullptr, false, false, false},  {"2.0", "1.0", nullptr, true, true, false},
        {"2.0", "1.0", "2.0", true, false, false},     {"2.0", "1.0", "1.5", true, false, true},
        {"1.0", "2.0", nullptr, true, false, true},  // no ordering: the feed decides
    };
    for (auto c : cases) {
        EXPECT_EQ(vpn_client_should_auto_apply_startup(c.version, c.running, c.attempted, c.helperReady, c.blocked),
                  c.expected)
            << show(c.version) << " " << show(c.running) << " " << show(c.attempted);
    }
}

}  // namespace
