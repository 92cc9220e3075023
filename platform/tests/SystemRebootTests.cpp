/*
 * Tests whom requestReboot turns to for a restart, against private D-Bus buses with a fake session
 * manager and a fake logind. A session manager that is present gets the request and its answer is
 * final. Without one, the callback asks the user, and logind is called only after a yes with no
 * blocking inhibitor. The tests read the outcome, the callback's count and the calls the fakes
 * recorded.
 */
#include "platform/SystemReboot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tests/LogindBus.h"
#include "platform/tests/SessionManagerFake.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::RebootBlocker;
using platform::RebootOutcome;
using platform::testing::LogindBus;
using platform::testing::SessionManagerFake;

// Member order matters: the buses are built in the folder, and session and system point into the
// buses, so each must come after what it uses.
struct SystemReboot : ::testing::Test {
    platform::testing::TempFolder folder;
    platform::testing::RestartBuses buses{folder.path()};
    LogindBus& session = *buses.session;
    LogindBus* system = &*buses.system;
    int asked = 0;
    std::vector<RebootBlocker> shown;
    bool answer = true;

    // The callback records that it ran and which blockers it was given, then returns the answer
    // the test has set.
    RebootOutcome request() {
        return platform::requestReboot([this](const std::vector<RebootBlocker>& blockers) {
            ++asked;
            shown = blockers;
            return answer;
        });
    }
};

TEST_F(SystemReboot, TheSessionManagerAsksTheUserAndTheAppAsksNothing) {
    const struct {
        SessionManagerFake::Kind kind;
        const char* arguments;
    } managers[] = {{SessionManagerFake::gnome, "()"},
                    {SessionManagerFake::plasma, "()"},
                    {SessionManagerFake::ksmserver, "(1, 1, 3)"}};
    for (const auto& manager : managers) {
        // The fake lives for one round, so each kind is alone on the bus and its call list starts
        // empty.
        SessionManagerFake fake(session.address(), manager.kind);
        EXPECT_EQ(request(), RebootOutcome::sessionAsked) << manager.kind.name;
        EXPECT_EQ(fake.calls(), std::vector<std::string>{manager.arguments}) << manager.kind.name;
    }
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(system->rebootCalls().empty());
    // A session manager that refuses is the answer: logind is not asked
    // behind its back.
    SessionManagerFake refusing(session.address(), SessionManagerFake::gnome, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(request(), RebootOutcome::failed);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(system->rebootCalls().empty());
}

TEST_F(SystemReboot, WithoutASessionManagerTheAppAsksFirstAndLogindHonoursItsInhibitors) {
    answer = false;
    EXPECT_EQ(request(), RebootOutcome::declined);
    EXPECT_EQ(asked, 1);
    // No inhibitor is registered yet, so the user is asked with an empty list.
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(system->rebootCalls().empty());

    answer = true;
    EXPECT_EQ(request(), RebootOutcome::logindAsked);
    EXPECT_EQ(system->rebootCalls(), std::vector<std::string>{"RebootWithFlags 1"});
    system->setOld(true);
    EXPECT_EQ(request(), RebootOutcome::logindAsked);
    // The fake's list grows over the test: the first entry is from the request before setOld, the
    // second from the one after it.
    EXPECT_EQ(system->rebootCalls(), (std::vector<std::string>{"RebootWithFlags 1", "Reboot true"}));

    // Only a blocking lock on shutdown holds the restart; the user is told
    // who holds it, and a yes changes nothing.
    system->addInhibitor("sleep", "Player", "Playing", "block");
    system->addInhibitor("shutdown", "Mail", "Sending", "delay");
    // The lock's first argument is a colon-separated list, and shutdown counts wherever it stands
    // in it.
    system->addInhibitor("sleep:shutdown", "Backup", "Copying files", "block");
    const std::string longName(300, 'x');
    system->addInhibitor("shutdown", longName.c_str(), "", "block");
    // The answer is still true here, so the refusal comes from the locks alone.
    EXPECT_EQ(request(), RebootOutcome::declined);
    // Of the four locks, the sleep-only and the delay ones drop out. The assertion also stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].who, "Backup");
    EXPECT_EQ(shown[0].why, "Copying files");
    // The 300-character name is shown as its first 200 characters and an ellipsis.
    EXPECT_EQ(shown[1].who, std::string(200, 'x') + "…");
    EXPECT_EQ(system->rebootCalls().size(), 2u);
}

TEST_F(SystemReboot, WithNobodyToTakeTheRequestTheUserIsNotAsked) {
    buses.stopLogind();
    EXPECT_EQ(request(), RebootOutcome::failed);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "none").string()).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Now the system bus address names a socket that does not exist, and no session bus is named
    // at all.
    EXPECT_EQ(request(), RebootOutcome::failed);
    EXPECT_EQ(asked, 0);
}

}  // namespace
