/*
 * Checks the rules on client phases: which resting phase a set of facts leads to, which flags a
 * phase carries, and how a command name is classed. Names match exactly, so tables include wrong
 * case, extra characters, cut-off names, null and malformed text. The settled answer is also fed
 * back into the flags function, which ties the two sets of names together.
 */
#include <gtest/gtest.h>

#include <string>

#include "ambrel/vpn_client.h"

namespace {

const char* const notUtf8 = "\xFF";

// The first six fields follow the argument order of the settle function, and the last is the phase
// name it should return.
struct SettleCase {
    const char* phase;
    bool signedIn;
    const char* accountStatus;
    bool setupComplete;
    bool updateRequired;
    bool tunnelReady;
    const char* expected;
};

// The rows show which rule wins when several apply. "uninstalled" stands whatever the other facts
// are, and being signed out beats an active account. A status other than "active" gives "access",
// as does an absent one before set-up is complete. Next come a required update, then unfinished
// set-up, and last the tunnel decides between "connected" and "disconnected". So an active account
// with both an update and set-up pending gets "update".
TEST(Phases, SettledFollowsTheFirstRuleThatApplies) {
    const SettleCase cases[] = {
        {"connecting", true, "active", true, false, false, "disconnected"},
        {"connecting", true, "active", true, false, true, "connected"},
        {"updating", true, "active", true, false, true, "connected"},
        {"uninstalled", false, nullptr, false, false, false, "uninstalled"},
        {"uninstalled", true, "active", true, false, true, "uninstalled"},
        {"connected", false, "active", true, false, true, "signedOut"},
        {"connected", true, nullptr, false, true, false, "access"},
        {"connected", true, nullptr, true, true, false, "update"},
        {"connected", true, nullptr, true, false, true, "connected"},
        {"connected", true, nullptr, true, false, false, "disconnected"},
        {"connected", true, "active", false, true, false, "update"},
        {"connected", true, "active", false, false, false, "setup"},
        {"connected", true, "suspended", true, false, true, "access"},
        {"connected", true, "suspended", false, true, false, "access"},
        {"connected", true, "Active", true, false, true, "access"},
        {"connected", true, "", true, false, true, "access"},
        // A status that is not UTF-8 is absent, so set-up decides.
        {"connected", true, notUtf8, false, false, false, "access"},
        {"connected", true, notUtf8, true, false, true, "connected"},
        {"Connected", true, "active", true, false, true, "loading"},
        {"", true, "active", true, false, true, "loading"},
        {nullptr, true, "active", true, false, true, "loading"},
        {notUtf8, true, "active", true, false, true, "loading"},
    };
    for (const auto& c : cases) {
        const char* answer =
            vpn_client_settled(c.phase, c.signedIn, c.accountStatus, c.setupComplete, c.updateRequired, c.tunnelReady);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer, c.expected) << "phase " << (c.phase ? c.phase : "NULL") << " status "
                                         << (c.accountStatus ? c.accountStatus : "NULL");
    }
}

TEST(Phases, SettledNamesAreStaticAndStable) {
    const char* first = vpn_client_settled("connected", true, "active", true, false, true);
    for (int i = 0; i < 1000; ++i) vpn_client_settled("loading", i % 2 == 0, nullptr, true, false, false);
    // This compares addresses, not text. The same pointer after 1000 other calls shows that the
    // answer is not kept in a reused buffer.
    EXPECT_EQ(vpn_client_settled("connected", true, "active", true, false, true), first);
    EXPECT_STREQ(first, "connected");
}

// The numbers are sums of bits: 6 is 4 + 2 and 3 is 2 + 1. An unknown name gives 0, just as
// "connected" does, so 0 alone does not prove that a phase is valid.
TEST(Phases, FlagsOfEveryPhase) {
    const std::pair<const char*, unsigned> cases[] = {
        {"loading", 6},    {"signedOut", 4},    {"signingIn", 4},   {"access", 4},     {"setup", 4},
        {"update", 4},     {"disconnected", 4}, {"connecting", 6},  {"connected", 0},  {"disconnecting", 6},
        {"updating", 3},   {"restarting", 3},   {"uninstalled", 2}, {"Loading", 0},    {"", 0},
        {"connected ", 0}, {"connect", 0},      {"connectedX", 0},  {"update\xFF", 0}, {"u", 0},
        {nullptr, 0},      {notUtf8, 0},
    };
    for (const auto& [phase, expected] : cases) {
        EXPECT_EQ(vpn_client_phase_flags(phase), expected) << (phase ? phase : "NULL");
    }
}

// Runs 5 phases, 3 statuses and 16 flag sets, 240 combinations in all.
TEST(Phases, EverySettledAnswerIsAPhaseWithFlagsOrConnected) {
    // Each answer is one of the thirteen names: only "connected" has no flags.
    const char* phases[] = {"loading", "connected", "uninstalled", "bogus", nullptr};
    const char* statuses[] = {"active", "paused", nullptr};
    for (auto phase : phases)
        for (auto status : statuses)
            for (int bits = 0; bits < 16; ++bits) {
                // Each bit of the counter feeds one fact. For example, 11 is 1 + 2 + 8: signed in,
                // set-up complete and tunnel ready, with no update required.
                std::string name = vpn_client_settled(phase, bits & 1, status, bits & 2, bits & 4, bits & 8);
                EXPECT_TRUE(name == "connected" || vpn_client_phase_flags(name.c_str()) != 0) << name;
            }
}

// "connect" is class 1, the seven names after it are class 2, and the rest are 0. Neither a
// beginning such as "cancel" nor a longer word such as "quitter" may match, so a comparison by
// prefix would fail here.
TEST(Admission, ClassesByExactName) {
    const std::pair<const char*, int> cases[] = {
        {"connect", 1},
        {"quit", 2},
        {"signOut", 2},
        {"uninstall", 2},
        {"disconnect", 2},
        {"cancelSignIn", 2},
        {"switchAccount", 2},
        {"cancelOnboarding", 2},
        {"status", 0},
        {"Connect", 0},
        {"connect ", 0},
        {"", 0},
        {nullptr, 0},
        {notUtf8, 0},
        {"connect\xFF", 0},
        {"connec", 0},
        {"cancel", 0},
        {"quitter", 0},
        {"s", 0},
    };
    for (const auto& [operation, expected] : cases) {
        EXPECT_EQ(vpn_client_command_admission(operation), expected) << (operation ? operation : "NULL");
    }
}

}  // namespace
