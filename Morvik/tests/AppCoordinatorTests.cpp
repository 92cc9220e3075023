/*
 * Drives an AppCoordinator mostly through JSON requests, with fakes standing in for the account,
 * the system, the helper socket and the clocks, and then checks the replies, the analytics events,
 * the diagnostic records and the saved preferences. Most suites share one harness through aliases:
 * a test that scripts a helper builds it first, then calls wire(), sends a first status request
 * and only then changes coordinator state by hand. The per-app path tests build their own
 * coordinator over real bundles on disk, and the promo and error code tests call static functions.
 * Work finishes on a pumped loop, so a result that may arrive later is waited for before it is
 * checked.
 */
#include "Morvik/AppCoordinator.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/HelperReply.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/tests/AppFixtureFolder.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "platform/UUID.h"

namespace {

using namespace std::chrono_literals;
using Morvik::AppCoordinator;
using Morvik::HostPhase;
using Morvik::NativeError;
using Morvik::NativeException;
using Morvik::testing::connectedReply;
using Morvik::testing::CoordinatorHarness;
using Morvik::testing::pumpUntil;
using nlohmann::json;

// Joins the log files in the order the folder lists them, which the standard leaves open, so
// records are in written order only within one file. A missing folder sets the error code and
// gives an empty string instead of an exception.
std::string readLogs(const std::filesystem::path& home) {
    std::string all;
    const auto folder = home / "Library/Logs" / std::string(Brisko::Brand::bundleId);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// Parses with exceptions off, so a line that is not JSON comes back discarded and is skipped, as
// is one without the outer "record" member. The inner object is returned, in the order of the text
// read, which lets tests pair entries by index.
std::vector<json> logRecords(const std::filesystem::path& home, const std::string& event) {
    std::vector<json> out;
    std::istringstream lines(readLogs(home));
    for (std::string line; std::getline(lines, line);) {
        auto record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.contains("record")) continue;
        if (record["record"].value("event", "") == event) out.push_back(record["record"]);
    }
    return out;
}

using Entry = CoordinatorHarness;

// The start-up is replaced by a coroutine that stays unfinished until the test lets it go. A
// status request has to be answered meanwhile with phase "loading", while a command must not
// finish before the start-up does.
TEST_F(Entry, TheFirstStatusStartsTheStartUpAndAnswersLoadingAtOnce) {
    bool started = false;
    bool release = false;
    wire([&](AppCoordinator::Wiring& wiring) {
        wiring.startUp = [&](AppCoordinator& coordinator) -> asio::awaitable<void> {
            started = true;
            while (!release) co_await coordinator.runtime().sleep(5ms);
        };
    });
    auto first = requestJson({{"operation", "status"}});
    EXPECT_EQ(first["phase"], "loading");
    EXPECT_EQ(first["revision"], 1);
    // The reply may come before the start-up has run its first line, so the flag is waited for and
    // not read at once.
    EXPECT_TRUE(pumpUntil([&] { return started; }));
    // Settled: the same state answers with the same revision.
    EXPECT_EQ(requestJson({{"operation", "status"}, {"unknownMember", {1, 2}}})["revision"], 1);
    // A command waits for the start-up to end.
    auto waiting = send({{"operation", "cancelOnboarding"}});
    // Shows that something does not happen: the loop runs for the full 200 ms and the condition
    // must still be false at the end.
    EXPECT_FALSE(pumpUntil([&] { return waiting->done; }, 200ms));
    // The start-up coroutine refers to locals of this test, so it has to end before they go. The
    // waiting command can finish only after that, which makes its completion the proof.
    release = true;
    EXPECT_TRUE(pumpUntil([&] { return waiting->done; }));
}

// Keeps one connect pending inside the fake account and sends other operations past it. Status and
// the two analytics operations are answered, settings is refused as busy, and disconnect is let in
// and ends the connect.
TEST_F(Entry, LightOperationsAnswerWhileAConnectWaitsAndAdmissionDecidesTheRest) {
    wire();
    account->holdConnect = true;
    // The failure queued here makes the check on the connect's reply a strict one: an attempt that
    // ended with this outcome, and not by cancellation, would answer with an error.
    account->connectOutcomes = {std::make_exception_ptr(NativeException(NativeError::dnsUnavailable))};
    auto connecting = send({{"operation", "connect"}});
    // The connect must have reached the account before the next requests go out, otherwise they
    // could arrive while nothing is running yet and would not be refused.
    ASSERT_TRUE(pumpUntil([&] { return account->connectCalls == 1; }));

    EXPECT_TRUE(requestJson({{"operation", "status"}})["busy"].get<bool>());
    EXPECT_TRUE(requestJson({{"operation", "analyticsView"}, {"analyticsActive", false}}).is_object());
    EXPECT_TRUE(requestJson({{"operation", "analyticsInteraction"}}).is_object());
    // A refused command says "busy" in its own reply only.
    EXPECT_EQ(requestJson({{"operation", "settings"}})["error"], "busy");
    EXPECT_FALSE(requestJson({{"operation", "status"}}).contains("error"));
    EXPECT_FALSE(connecting->done);

    // disconnect supersedes: the connect ends cancelled and answers without
    // an error, and the cancelled attempt counts as cancelled.
    auto stopped = requestJson({{"operation", "disconnect"}});
    // The disconnect's reply does not prove that the connect has already answered, so that second
    // reply is waited for separately.
    ASSERT_TRUE(pumpUntil([&] { return connecting->done; }));
    EXPECT_FALSE(json::parse(connecting->text).contains("error")) << connecting->text;
    EXPECT_FALSE(stopped.contains("error")) << stopped;
    EXPECT_EQ(account->disconnectCalls, 1);
    auto events = analyticsEvents();
    // Looks for this one event and ignores the rest of the list, so events from the disconnect do
    // not matter here.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "action_completed action_id=vpn.connection.connect trigger=user outcome=cancelled"),
              events.end())
        << ::testing::PrintToString(events);
}

// Runs the same failing connect twice, first marked automatic and then as the user's. Only the
// second clears systemSleeping, and the trigger in the three events of each attempt follows the
// mark.
TEST_F(Entry, AnAutomaticActionLeavesSleepAloneAndCountsAsAutomatic) {
    wire();
    // One queued failure for each of the two connects below.
    account->connectOutcomes = {std::make_exception_ptr(NativeException(NativeError::dnsUnavailable)),
                                std::make_exception_ptr(NativeException(NativeError::dnsUnavailable))};
    requestJson({{"operation", "status"}});
    coordinator().systemSleeping = true;
    EXPECT_EQ(requestJson({{"operation", "connect"}, {"automatic", true}})["error"], "dnsUnavailable");
    EXPECT_TRUE(coordinator().systemSleeping);
    EXPECT_EQ(requestJson({{"operation", "connect"}})["error"], "dnsUnavailable");
    EXPECT_FALSE(coordinator().systemSleeping);
    const std::vector<std::string> expected = {
        "action_started action_id=vpn.connection.connect trigger=automatic",
        "action_accepted action_id=vpn.connection.connect trigger=automatic stage=command_accepted",
        "action_completed action_id=vpn.connection.connect trigger=automatic outcome=failed failure_category=unknown",
        "action_started action_id=vpn.connection.connect trigger=user",
        "action_accepted action_id=vpn.connection.connect trigger=user stage=command_accepted",
        "action_completed action_id=vpn.connection.connect trigger=user outcome=failed failure_category=unknown",
    };
    // The whole list is compared, so this also shows that the status request leaves no event and
    // that dnsUnavailable is reported under the category "unknown".
    EXPECT_EQ(analyticsEvents(), expected);
}

using Frame = CoordinatorHarness;

// A run leaves an operationStarted and an operationFinished record that share an operationID, and
// a failed run adds its code. The connect fails and the quit succeeds, so both forms of the
// finished record appear.
TEST_F(Frame, RecordsEachRunAndFlushesAfterQuit) {
    wire();
    account->connectOutcomes = {std::make_exception_ptr(NativeException(NativeError::dnsUnavailable))};
    requestJson({{"operation", "connect"}});
    // The clock is moved by hand between the two runs. The quit must still report 0 ms, which
    // shows that each run is timed from its own start and not from an earlier one.
    monotonicClock->advance(1500ms);
    auto quit = requestJson({{"operation", "quit"}});
    EXPECT_FALSE(quit.contains("error")) << quit;
    // Flushed before the reply: the records are on disk now.
    auto started = logRecords(home, "operationStarted");
    auto finished = logRecords(home, "operationFinished");
    // These two are assertions that stop the test, because the lines below index both lists.
    ASSERT_EQ(started.size(), 2u) << readLogs(home);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(started[0]["action"], "connect");
    EXPECT_EQ(finished[0]["action"], "connect");
    EXPECT_EQ(finished[0]["code"], "dnsUnavailable");
    EXPECT_EQ(finished[0]["operationID"], started[0]["operationID"]);
    EXPECT_TRUE(finished[0].contains("durationMs"));
    EXPECT_EQ(finished[1]["action"], "quit");
    EXPECT_EQ(finished[1]["durationMs"], 0);
    EXPECT_FALSE(finished[1].contains("code"));
    EXPECT_NE(finished[0]["operationID"], finished[1]["operationID"]);
}

// Fills the coordinator with the state of a signed-in account, then lets the connect fail as
// unauthorized. The reply still names the error, but the credential, the user name, the access and
// the devices are gone, the tunnel is disconnected, and the filter is switched off once.
TEST_F(Frame, UnauthorizedSignsOutLocally) {
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    c.credential = Morvik::Credential{7, "user@example.org", "access", "refresh", 0};
    c.state.username = "user@example.org";
    c.state.access = "active";
    c.state.deviceLimit = 3;
    // One default device is enough: the list only has to be non-empty so that its clearing can be
    // seen.
    c.state.devices.push_back({});
    c.preferences.desiredConnected = true;
    c.preferences.setupComplete = true;
    c.pendingKillSwitchAccount = 7;
    account->connectOutcomes = {
        std::make_exception_ptr(Morvik::ControlException(Morvik::ControlFailure::unauthorized))};

    auto reply = requestJson({{"operation", "connect"}});
    EXPECT_EQ(reply["error"], "unauthorized");
    EXPECT_EQ(reply["phase"], "signedOut");
    EXPECT_FALSE(reply.contains("username"));
    EXPECT_FALSE(reply.contains("access"));
    EXPECT_TRUE(reply["devices"].empty());
    EXPECT_FALSE(c.credential);
    EXPECT_FALSE(c.pendingKillSwitchAccount);
    EXPECT_EQ(account->clearCalls, 1);
    EXPECT_EQ(account->disconnectCalls, 1);
    EXPECT_EQ(system->filterCalls, std::vector<bool>{false});
    // Loads the preferences afresh from storage, so the check covers what was saved and not just
    // the copy in memory.
    EXPECT_FALSE(Morvik::AppPreferences::load(c.defaults()).desiredConnected);
}

// Starts from a sign-in under way with an old error showing. A cancelled run has to remove that
// error, add none of its own, move the phase from signingIn back to signedOut, and leave a
// finished record without a code.
TEST_F(Frame, ACancelledRunShowsNoErrorAndStillSettlesSigningIn) {
    wire();
    requestJson({{"operation", "status"}});
    coordinator().state.phase = HostPhase::signingIn;
    coordinator().state.error = "busy";
    account->connectOutcomes = {std::make_exception_ptr(Morvik::Cancelled())};
    auto reply = requestJson({{"operation", "connect"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "signedOut");
    auto finished = logRecords(home, "operationFinished");
    // Unlike a quit, a connect does not promise that its records are on disk when it answers. The
    // log is flushed and read again, and only this second reading is checked.
    Brisko::DiagnosticLog::shared().flush();
    finished = logRecords(home, "operationFinished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].contains("code"));
}

// The revoke request carries nothing beyond its operation and is refused as invalid. The error
// belongs to the last run's outcome, so a different command that succeeds is enough to remove it.
TEST_F(Frame, AFailedCommandIsAnErrorUntilTheNextSuccess) {
    wire();
    EXPECT_EQ(requestJson({{"operation", "revoke"}})["error"], "invalid_request");
    // The next successful run clears it.
    EXPECT_FALSE(requestJson({{"operation", "cancelOnboarding"}}).contains("error"));
}

using Connect = CoordinatorHarness;

// A connect is answered without an attempt when three facts agree: the helper reports a connected
// tunnel, the tunnel belongs to this device, and the phase is already connected. The short path
// calls no account, sends no analytics and still resets the retry delay.
TEST_F(Connect, AReadyTunnelOfThisDeviceSendsNothing) {
    const auto device = *platform::UUID::fromString("6F3C1D2E-7A8B-4C9D-8E0F-112233445566");
    Morvik::testing::FakeHelper helper(
        socketPath, [&](const json&, int) { return std::optional<Brisko::HelperReply>(connectedReply(device)); });
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    c.identity = Morvik::DeviceIdentity{device, std::vector<std::uint8_t>(32, 1)};
    // run() returns the failure as an exception pointer, so a null result means success. The
    // refresh has to come before the connect, because it is what brings the helper's answer to the
    // coordinator.
    ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
    c.state.phase = HostPhase::connected;
    c.retryDelay = 8;
    auto reply = requestJson({{"operation", "connect"}});
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(account->connectCalls, 0);
    // The delay was set to 8 above; 2 is the value that the back-off starts from.
    EXPECT_EQ(c.retryDelay, 2u);
    EXPECT_TRUE(analyticsEvents().empty());

    // Another device's tunnel, or another phase, starts an attempt.
    c.identity = Morvik::DeviceIdentity{*platform::UUID::fromString("00000000-0000-4000-8000-000000000001"), {}};
    // Everything but the identity is as before, so the one account call comes from the device no
    // longer matching the helper's tunnel.
    requestJson({{"operation", "connect"}});
    EXPECT_EQ(account->connectCalls, 1);
}

// Only a helper that says its protection was released after a reboot makes
// the host switch its filter off; a flag sent as false says the opposite.
TEST_F(Connect, OnlyAReleaseFlagThatIsTrueTurnsTheFilterOff) {
    // The helper's handler reads this variable each time it answers, so assigning it before a
    // refresh changes the next reply. An empty value is a third case, distinct from false.
    std::optional<bool> flag;
    Morvik::testing::FakeHelper helper(socketPath, [&](const json&, int) {
        Brisko::HelperReply reply(Brisko::HelperReply::Phase::idle);
        reply.protectionReleasedAfterReboot = flag;
        return std::optional<Brisko::HelperReply>(reply);
    });
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    // Each case pairs the flag sent with the filter calls expected. Absent and false lead to none,
    // while true leads to a single call that passes false.
    const std::pair<std::optional<bool>, std::vector<bool>> cases[] = {
        {std::nullopt, {}}, {false, {}}, {true, {false}}};
    for (const auto& [sent, filterCalls] : cases) {
        flag = sent;
        system->filterCalls.clear();
        // Set again for each case, so that every one starts with protection on, whatever the case
        // before it did to the state.
        c.state.protectionActive = true;
        ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
        ASSERT_FALSE(run([&c]() { return c.reconcileProtectionAfterReboot(); }));
        EXPECT_EQ(system->filterCalls, filterCalls) << sent.value_or(false);
    }
}

// The delay doubles after each failure, and the old value is used for the wait. From 2, the first
// failure waits 2 s and leaves 4, the second waits 4 s and leaves 8, and the third waits 8 s and
// leaves 16.
TEST_F(Connect, RepeatedFailuresBackOffFromTwoSeconds) {
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    for (int i = 0; i < 3; ++i) {
        account->connectOutcomes.push_back(std::make_exception_ptr(NativeException(NativeError::dnsUnavailable)));
    }
    for (int i = 0; i < 3; ++i) {
        // One second is shorter than each of the waits that follow a failure. A direct connect()
        // runs all the same, so the planned time does not hold back a caller.
        wallClock->advance(1s);
        auto failure = run([&c]() { return c.connect(); });
        EXPECT_EQ(AppCoordinator::errorCode(failure), "dnsUnavailable");
    }
    EXPECT_EQ(c.retryDelay, 16u);
    // The third failure is planned with the delay from before it doubled: 8 s from now, although
    // retryDelay already reads 16.
    EXPECT_EQ(c.nextReconnect, wallClock->seconds() + 8);
    auto events = analyticsEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         "action_completed action_id=vpn.connection.connect trigger=automatic outcome=failed "
                         "failure_category=unknown"),
              3);
    // Started outside an action: automatic.
    EXPECT_EQ(events.front(), "action_started action_id=vpn.connection.connect trigger=automatic");
}

using Disconnect = CoordinatorHarness;

// Saving the changed preferences comes before any other step of a disconnect. When the save fails,
// the phase stays as it was and neither the account nor the filter is called, so the host does not
// end up half disconnected.
TEST_F(Disconnect, AFailedSaveTouchesNothingElse) {
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    c.state.phase = HostPhase::disconnected;
    c.credential = Morvik::Credential{};
    c.state.access = "active";
    c.preferences.setupComplete = true;
    // A file where the preferences folder goes: nothing can be written.
    std::filesystem::remove_all(c.defaults().file().parent_path());
    std::ofstream(c.defaults().file().parent_path()) << "not a folder";
    auto reply = requestJson({{"operation", "disconnect"}});
    EXPECT_EQ(reply["error"], "serviceUnavailable");
    EXPECT_EQ(reply["phase"], "disconnected");
    EXPECT_EQ(account->disconnectCalls, 0);
    EXPECT_TRUE(system->filterCalls.empty());
}

// Runs a disconnect for each mix of helper and filter outcome. The filter is told to go off
// exactly once in every row, even after the helper has failed, and when both fail the reply
// carries the filter's error.
TEST_F(Disconnect, TheFilterGoesOffWhateverTheHelperSaysAndItsFailureWins) {
    // A null helper or filter means that this part succeeds, and a null error means that the reply
    // has none. The before and after values are protectionActive around the disconnect, where an
    // empty value is not the same as false.
    struct Row {
        const char* name;
        std::exception_ptr helper;
        std::exception_ptr filter;
        bool bundled;
        std::optional<bool> before;
        const char* error;
        std::optional<bool> after;
    };
    const auto busy = std::make_exception_ptr(NativeException(NativeError::busy));
    const auto approval = std::make_exception_ptr(NativeException(NativeError::approvalRequired));
    // With success on both sides the state becomes false if an extension is bundled or protection
    // was on, and stays empty if neither holds. A helper failure still ends in false, since the
    // filter did go off. A filter failure leaves true, since it did not.
    const std::vector<Row> rows = {
        {"clean, no extension", nullptr, nullptr, false, std::nullopt, nullptr, std::nullopt},
        {"clean, extension", nullptr, nullptr, true, std::nullopt, nullptr, false},
        {"clean, was on", nullptr, nullptr, false, true, nullptr, false},
        {"helper fails", busy, nullptr, true, true, "busy", false},
        {"filter fails", busy, approval, true, true, "approvalRequired", true},
    };
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        account->disconnectFailure = row.helper;
        system->filterFailure = row.filter;
        system->bundled = row.bundled;
        // The call list and the state carry over between rows, so both are set afresh before each
        // disconnect.
        system->filterCalls.clear();
        c.state.protectionActive = row.before;
        auto reply = requestJson({{"operation", "disconnect"}});
        if (row.error) {
            EXPECT_EQ(reply.value("error", ""), row.error);
        } else {
            EXPECT_FALSE(reply.contains("error")) << reply;
        }
        EXPECT_EQ(system->filterCalls, std::vector<bool>{false});
        EXPECT_EQ(c.state.protectionActive, row.after);
        EXPECT_FALSE(c.preferences.desiredConnected);
    }
}

using Ticker = CoordinatorHarness;

// Time moves only by hand here: each tick adds 5 s from within the helper's answer, and each sleep
// adds the length it was asked for without really waiting. The gap between two tick starts
// therefore shows where the ticker measures its pause from.
TEST_F(Ticker, TicksTwoSecondsAfterTheLastTickEndedAndStopWhenCancelledAsleep) {
    std::vector<std::int64_t> tickStarts;
    Morvik::testing::FakeHelper helper(socketPath, [&](const json& command, int index) {
        // The start-up's own questions (its status first) are no ticks.
        if (command.value("operation", "") != "status" || index == 0) {
            return std::optional<Brisko::HelperReply>(Brisko::HelperReply(Brisko::HelperReply::Phase::idle));
        }
        tickStarts.push_back(std::chrono::duration_cast<std::chrono::seconds>(bootClock->now()).count());
        // Every tick takes 5 s.
        bootClock->advance(5s);
        return std::optional<Brisko::HelperReply>(Brisko::HelperReply(Brisko::HelperReply::Phase::idle));
    });
    // While this is set the replaced sleep does not return. It keeps polling through the runtime's
    // own sleep, which gives a cancel a point at which it can end the ticker.
    bool holdSleep = false;
    int sleeps = 0;
    // The real start-up runs in this test, so the helper also receives questions from it, which
    // the handler above has to tell from ticks.
    runStartUp = true;
    wire([&](AppCoordinator::Wiring& wiring) {
        wiring.tickSleep = [&](std::chrono::nanoseconds length) -> asio::awaitable<void> {
            ++sleeps;
            while (holdSleep) co_await Morvik::AppCoordinator::shared().runtime().sleep(5ms);
            bootClock->advance(length);
        };
    });
    requestJson({{"operation", "status"}});
    ASSERT_TRUE(pumpUntil([&] { return tickStarts.size() >= 3; }));
    holdSleep = true;
    const auto at = tickStarts.size();
    // The tick's 5 s plus a pause of 2 s make 7. If the 2 s were counted from the tick's start,
    // they would be over before the tick ended and the gap would be 5.
    EXPECT_EQ(tickStarts[1] - tickStarts[0], 7);
    EXPECT_EQ(tickStarts[2] - tickStarts[1], 7);
    // Waits for more sleeps than the ticks counted, so that the ticker is inside a held sleep when
    // the cancel comes.
    ASSERT_TRUE(pumpUntil([&] { return sleeps > static_cast<int>(at); }));
    coordinator().ticker->cancel();
    // The sleep is still held at this point, so the ticker can only have ended through the cancel
    // and not because the sleep returned.
    ASSERT_TRUE(pumpUntil([&] { return coordinator().ticker->ended(); }));
    holdSleep = false;
    // The condition is always false, so this simply runs the loop for 100 ms and gives a stray
    // tick time to appear.
    pumpUntil([] { return false; }, 100ms);
    // Allows for one tick that was already under way when the count was taken. The second pause
    // below then shows that the number has stopped growing.
    EXPECT_LE(tickStarts.size(), at + 1);
    const auto after = tickStarts.size();
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(tickStarts.size(), after);
}

// An activity is held while connecting, while a resume after an update is due, or while a
// connection is wanted with the set-up complete, a credential present and no update required.
// System sleep, an inactive session or the uninstalled phase rule it out, even when one of those
// reasons applies.
TEST_F(Ticker, TheHoldRulesBeginOneActivity) {
    struct Row {
        const char* name;
        std::function<void(AppCoordinator&)> set;
        bool hold;
    };
    const std::vector<Row> rows = {
        {"asleep while connected",
         [](AppCoordinator& c) {
             c.state.phase = HostPhase::connected;
             c.systemSleeping = true;
         },
         false},
        {"session inactive",
         [](AppCoordinator& c) {
             c.state.phase = HostPhase::connecting;
             c.sessionActive = false;
         },
         false},
        {"connecting", [](AppCoordinator& c) { c.state.phase = HostPhase::connecting; }, true},
        {"uninstalled while wanted",
         [](AppCoordinator& c) {
             c.state.phase = HostPhase::uninstalled;
             c.preferences.resumeAfterUpdate = true;
         },
         false},
        {"wanted and set up",
         [](AppCoordinator& c) {
             c.preferences.desiredConnected = true;
             c.preferences.setupComplete = true;
             c.credential = Morvik::Credential{};
         },
         true},
        {"wanted, set-up incomplete",
         [](AppCoordinator& c) {
             c.preferences.desiredConnected = true;
             c.credential = Morvik::Credential{};
         },
         false},
        {"wanted, update required",
         [](AppCoordinator& c) {
             c.preferences.desiredConnected = true;
             c.preferences.setupComplete = true;
             c.credential = Morvik::Credential{};
             c.state.updateRequired = true;
         },
         false},
        {"resume after update", [](AppCoordinator& c) { c.preferences.resumeAfterUpdate = true; }, true},
        {"nothing wanted", [](AppCoordinator&) {}, false},
    };
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Ends what the previous row may have begun. Otherwise the counts below would include it,
        // and a row that expects no activity could find one.
        c.endSupervisionActivity();
        c.state.phase = HostPhase::disconnected;
        c.systemSleeping = false;
        c.sessionActive = true;
        c.state.updateRequired = false;
        c.preferences.desiredConnected = false;
        c.preferences.setupComplete = false;
        c.preferences.resumeAfterUpdate.reset();
        c.credential.reset();
        row.set(c);
        // begun() keeps counting over all rows, so only the growth within this row is compared.
        const auto begun = activity->begun();
        c.updateSupervisionActivity();
        // The second call repeats the first on purpose: with the state unchanged it must neither
        // begin another activity nor end the one held.
        c.updateSupervisionActivity();
        EXPECT_EQ(activity->active().size(), row.hold ? 1u : 0u);
        EXPECT_EQ(activity->begun() - begun, row.hold ? 1u : 0u);
        if (row.hold) {
            const auto held = activity->active().begin()->second;
            EXPECT_EQ(held.options, 0xEFFFFFu);
            EXPECT_EQ(held.reason, "VPN connection supervision");
        }
    }
}

using Analytics = CoordinatorHarness;

// Sends valid and invalid analytics requests and compares the complete list of events. What does
// not fit the rules is dropped without an event, so the expected list is shorter than the input.
TEST_F(Analytics, ControlChangesAndScreenViewsFollowTheirRules) {
    wire();
    // Three of these ten are recorded. A toggle needs a state of on or off, a tab selection needs
    // a screen that is accepted, and a sign-in takes neither and is refused with either. The
    // unknown action and the "hero" placement for a sign-in are dropped too.
    const std::vector<json> actions = {
        {{"analyticsAction", "vpn.routing.toggle"}, {"analyticsPlacement", "settings"}},
        {{"analyticsAction", "vpn.routing.toggle"}, {"analyticsPlacement", "settings"}, {"analyticsState", "off"}},
        {{"analyticsAction", "vpn.tab.select"}, {"analyticsPlacement", "settings"}, {"screen", "home"}},
        {{"analyticsAction", "vpn.tab.select"}, {"analyticsPlacement", "settings"}, {"screen", "routing"}},
        {{"analyticsAction", "vpn.sign_in"}, {"analyticsPlacement", "hero"}},
        {{"analyticsAction", "vpn.sign_in"}, {"analyticsPlacement", "account"}, {"analyticsState", "on"}},
        {{"analyticsAction", "vpn.sign_in"}, {"analyticsPlacement", "account"}, {"screen", "routing"}},
        {{"analyticsAction", "vpn.sign_in"}, {"analyticsPlacement", "account"}},
        {{"analyticsAction", "vpn.nothing"}, {"analyticsPlacement", "account"}},
        {{"analyticsAction", "vpn.traffic_speed.toggle"},
         {"analyticsPlacement", "connection"},
         {"analyticsState", "maybe"}},
    };
    for (auto action : actions) {
        action["operation"] = "analyticsInteraction";
        requestJson(action);
    }
    // An unknown onboarding step still counts as a view of the onboarding screen, and the event
    // carries no step. An unknown screen or an inactive view gives no event, so two of the four
    // are recorded.
    const std::vector<json> views = {
        {{"screen", "onboarding"}, {"onboardingStep", "nowhere"}},
        {{"screen", "onboarding"}},
        {{"screen", "nowhere"}},
        {{"screen", "routing"}, {"analyticsActive", false}},
    };
    const int refreshesBefore = system->forcedRefreshes;
    for (auto view : views) {
        view["operation"] = "analyticsView";
        if (!view.contains("analyticsActive")) view["analyticsActive"] = true;
        requestJson(view);
    }
    // Three of the four views are active, and each forces a refresh, including the one whose
    // screen is unknown. The refresh follows analyticsActive, not whether an event is recorded.
    EXPECT_EQ(system->forcedRefreshes - refreshesBefore, 3);
    const std::vector<std::string> expected = {
        "control_activated action_id=vpn.routing.toggle placement=settings control_state=off",
        "control_activated action_id=vpn.tab.select placement=settings screen_id=routing",
        "control_activated action_id=vpn.sign_in placement=account",
        "screen_viewed screen_id=onboarding",
        "screen_viewed screen_id=onboarding",
    };
    EXPECT_EQ(analyticsEvents(), expected);
}

// Only the exact text "1" switches anything: "01" and "true" behave as if the variable were unset.
// The QA switch moves the queue to a folder of its own, and the ignore switch stops events from
// being submitted. The variables belong to the whole process, so they are removed again at the
// end.
TEST_F(Analytics, TheEnvironmentSwitchesOnlyOnExactValues) {
    struct Row {
        const char* qa;
        const char* ignore;
        const char* folder;
        bool recorded;
    };
    const Row rows[] = {
        {"01", nullptr, "analytics-kx", true},
        {"true", nullptr, "analytics-kx", true},
        {"1", nullptr, "analytics-kx-qa", true},
        {nullptr, "1", "analytics-kx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.qa ? row.qa : "-") + "/" + (row.ignore ? row.ignore : "-"));
        // Each row gets an empty folder, so a queue left by an earlier row cannot satisfy or spoil
        // the checks for existing files.
        platform::testing::TempFolder folder;
        row.qa ? ::setenv("VELKO_ANALYTICS_QA", row.qa, 1) : ::unsetenv("VELKO_ANALYTICS_QA");
        row.ignore ? ::setenv("VELKO_ANALYTICS_IGNORE", row.ignore, 1) : ::unsetenv("VELKO_ANALYTICS_IGNORE");
        auto client = AppCoordinator::makeAnalyticsClient(folder.path());
        const auto result =
            client->capture(AnalyticsKX::AnalyticsEvent::ScreenViewed{AnalyticsKX::AnalyticsScreenId::routing});
        // The event is stored in the background, so this waits for the write before the queue file
        // is looked for.
        client->persisted().wait();
        const auto base = folder.path() / "Library/Application Support" / std::string(Brisko::Brand::bundleId);
        EXPECT_EQ(std::holds_alternative<AnalyticsKX::AnalyticsCaptureResult::Submitted>(result.value), row.recorded);
        if (row.recorded) {
            EXPECT_TRUE(std::filesystem::exists(base / row.folder / "queue.sqlite"));
            for (const char* other : {"analytics-kx", "analytics-kx-qa"}) {
                if (std::string(other) != row.folder) {
                    EXPECT_FALSE(std::filesystem::exists(base / other));
                }
            }
        }
        // Closed before the iteration ends, because the temporary folder that holds its queue goes
        // away then.
        client->close();
    }
    ::unsetenv("VELKO_ANALYTICS_QA");
    ::unsetenv("VELKO_ANALYTICS_IGNORE");
}

// A code is trimmed of blanks at both ends, upper-cased by Unicode rules and only then checked.
// This order matters: a sharp s turns into SS, so the seven characters typed in one case below
// become the eight of STRASSE1 and pass.
TEST(Promo, NormalizesOrRefuses) {
    const std::pair<std::string, std::string> taken[] = {
        {"  spring-2026_x\n", "SPRING-2026_X"},
        // Pasted with Unicode blanks: no-break, ideographic and narrow
        // spaces, a line separator, NEL.
        {"\u00A0spring26\u00A0", "SPRING26"},
        {"\u3000\u202Fspring26\u2028\u0085", "SPRING26"},
        // Every ASCII blank control, the vertical tab among them.
        {"\t\v\f\rspring26\v", "SPRING26"},
        {"spring26\x0B", "SPRING26"},
        // Unicode upper-casing that ends in ASCII capitals.
        {"stra\u00DFe1", "STRASSE1"},
        {"\u017Fpr\u0131ng26", "SPRING26"},
    };
    for (const auto& [raw, normalized] : taken) EXPECT_EQ(AppCoordinator::normalizePromoCode(raw), normalized) << raw;
    // The Turkish locale's dotted capital never reaches a code.
    if (std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr) {
        EXPECT_EQ(AppCoordinator::normalizePromoCode("spring26"), "SPRING26");
        // The locale is shared by the whole process and is put back for the tests that follow.
        // Where the Turkish locale is not installed, setlocale returns null and this part is
        // skipped.
        std::setlocale(LC_CTYPE, "C");
    }
    // Empty, 5 characters, 65 characters, a blank in the middle, a letter that stays outside
    // ASCII, and bytes that are not UTF-8. The last literal is written in two pieces because a hex
    // escape takes in every hex digit that follows it, and A to F are such digits.
    const std::vector<std::string> refused = {"",
                                              "ABCDE",
                                              "ABC DEF",
                                              "ABC\u00A0DEF",
                                              "ÄBCDEF",
                                              "\xFF\xFE"
                                              "ABCDEF",
                                              std::string(65, 'A')};
    for (const auto& bad : refused) {
        try {
            AppCoordinator::normalizePromoCode(bad);
            ADD_FAILURE() << bad;
        } catch (const Morvik::ControlException& error) {
            // Every refusal carries the same code, so a caller cannot tell from it which rule was
            // broken.
            EXPECT_EQ(error.failure(), Morvik::ControlFailure::promo_format);
        }
    }
}

}  // namespace

// ---- per-app routing paths, on bundles under the build folder (the policy
// core refuses the temporary folder, where the test HOME lives)

#include <plist/plist.h>
#include <sys/stat.h>

namespace {

// Gives each test a folder of real bundles and a coordinator on fakes, without the harness used
// above. The bundles lie outside the temporary folder, so they need their own clean-up, while the
// home folder goes with the temporary one.
class AppPaths : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures = Morvik::testing::appFixtureFolder();
        home = temp.path() / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VELKO_ANALYTICS_IGNORE", "1", 1);
    }
    // The error code overload keeps a failed removal from throwing out of the clean-up.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(fixtures, ignored);
    }

    // A bundle with its Info.plist (XML, or binary) and an executable.
    std::filesystem::path bundle(const std::string& name, const std::string& displayName, bool binary = false,
                                 bool executable = true) {
        const auto root = fixtures / name;
        std::filesystem::create_directories(root / "Contents/MacOS");
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Main"));
        plist_dict_set_item(dict, "CFBundleName", plist_new_string("Plain Name"));
        // With an empty display name the key is left out altogether and not written as an empty
        // string, so that the fallback to CFBundleName can be tested.
        if (!displayName.empty())
            plist_dict_set_item(dict, "CFBundleDisplayName", plist_new_string(displayName.c_str()));
        char* data = nullptr;
        std::uint32_t length = 0;
        binary ? plist_to_bin(dict, &data, &length) : plist_to_xml(dict, &data, &length);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete for the reader.
        std::ofstream(root / "Contents/Info.plist", std::ios::binary).write(data, length);
        // The serialized buffer belongs to the caller. The items set in the dictionary belong to
        // the dictionary, so freeing it below frees them too.
        std::free(data);
        plist_free(dict);
        // A newly written file has no execute permission, so the mode is set explicitly
        // afterwards. Passing false for executable gives a bundle whose main file exists but
        // cannot be run.
        std::ofstream(root / "Contents/MacOS/Main") << "#!/bin/sh\n";
        ::chmod((root / "Contents/MacOS/Main").c_str(), executable ? 0755 : 0644);
        return root;
    }

    // The coordinator's own bundle is a parameter, because the path rules refuse it and anything
    // inside or around it. The clock is shared with the fixture, so a test can move time for the
    // coordinator it gets back.
    std::unique_ptr<AppCoordinator> make(const std::filesystem::path& own) {
        AppCoordinator::Wiring wiring;
        wiring.queue = loop.queue();
        wiring.home = home;
        wiring.ownBundle = own;
        wiring.account = std::make_shared<Morvik::testing::FakeAccount>();
        wiring.system = std::make_shared<Morvik::testing::FakeSystem>();
        wiring.monotonicClock = clock;
        return std::make_unique<AppCoordinator>(std::move(wiring));
    }

    // Runs the work and turns whatever it throws into the wire code, or gives "none" if it returns
    // normally, so that success and failure can be compared as plain strings.
    static std::string code(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            return AppCoordinator::errorCode(std::current_exception());
        }
        return "none";
    }

    platform::testing::TempFolder temp;
    // The coordinators use this loop's queue. Tests keep them as locals, so they are gone before
    // the fixture and its loop are destroyed.
    platform::MainQueueLoop loop;
    std::filesystem::path fixtures;
    std::filesystem::path home;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

// A path is trimmed, symbolic links are resolved, and a path inside a bundle is cut back to the
// bundle. The result is then either returned or refused with the code for the first rule that it
// breaks.
TEST_F(AppPaths, NormalizesToTheBundleOrRefusesWithTheRightCode) {
    const auto routed = bundle("Routed.app", "Routed Display");
    const auto mixed = bundle("Mixed.APP", "");
    const auto own = bundle("Velko.app", "Velko");
    // An app nested in the coordinator's own bundle. It is a complete bundle itself, yet it has to
    // be refused as part of the own app and not accepted as a separate one.
    const auto nested = bundle("Velko.app/Contents/Helpers/Inner.app", "Inner");
    std::filesystem::create_directories(fixtures / "Plain Folder");
    std::filesystem::create_directory_symlink(routed, fixtures / "Link.app");
    bundle("Broken.app", "Broken", false, false);
    auto coordinator = make(own);

    struct Row {
        std::string path;
        std::string expected;  // a path, or the error code
    };
    // The two sides of the length limit. With the slash the first has 1024 characters and passes
    // that check, so it fails only because nothing exists there. The second has 1025 and is
    // refused for its length.
    const std::string padded = "/" + std::string(1023, 'a');
    const std::string tooLong = "/" + std::string(1024, 'a');
    // The extension is matched whatever its case, and an ordinary folder is accepted as it stands.
    // A bundle whose main file cannot be executed counts as not found. The fixtures folder is
    // refused because routing it would take in the own bundle.
    const std::vector<Row> rows = {
        {"  " + (routed / "Contents/MacOS/Main").string() + "\n", routed.string()},
        {(mixed / "Contents").string(), mixed.string()},
        {(fixtures / "Link.app").string(), routed.string()},
        {(fixtures / "Plain Folder").string(), (fixtures / "Plain Folder").string()},
        {"relative/Routed.app", "unsupportedAppPath"},
        {"   ", "unsupportedAppPath"},
        {tooLong, "unsupportedAppPath"},
        {padded, "appNotFound"},
        {(fixtures / "Missing.app").string(), "appNotFound"},
        {(fixtures / "Broken.app").string(), "appNotFound"},
        {own.string(), "ownAppNotAllowed"},
        {(own / "Contents").string(), "ownAppNotAllowed"},
        {nested.string(), "ownAppNotAllowed"},
        {fixtures.string(), "ownAppNotAllowed"},
        {"/tmp", "systemAppNotAllowed"},
    };
    for (const auto& row : rows) {
        std::string got;
        const auto failure = code([&] { got = coordinator->normalizeApplicationPath(row.path); });
        // Error codes do not begin with a slash, so the first character tells whether the row
        // expects a path or a refusal.
        if (row.expected.front() == '/') {
            EXPECT_EQ(failure, "none") << row.path;
            EXPECT_EQ(got, row.expected) << row.path;
        } else {
            EXPECT_EQ(failure, row.expected) << row.path;
        }
    }
}

// The name comes from the display name, then the bundle name, then the last part of the path
// without ".app". An entry that is missing on disk stays in the list, marked unavailable.
TEST_F(AppPaths, ViewsReadTheBundleNamesAndShowChangesWithinThirtySeconds) {
    const auto xml = bundle("Xml.app", "Xml Display");
    const auto binary = bundle("Binary.app", "Binary Display", true);
    const auto plain = bundle("Plain.app", "");
    std::filesystem::create_directories(fixtures / "Folder");
    auto coordinator = make(fixtures / "Nowhere.app");
    // The views come back in the order of this list, and the checks by index below rely on that.
    coordinator->preferences.apps = {xml.string(), binary.string(), plain.string(), (fixtures / "Folder").string(),
                                     (fixtures / "Gone.app").string()};
    auto views = coordinator->appViews();
    ASSERT_EQ(views.size(), 5u);
    EXPECT_EQ(views[0].name, "Xml Display");
    EXPECT_EQ(views[1].name, "Binary Display");
    EXPECT_EQ(views[2].name, "Plain Name");
    EXPECT_EQ(views[3].name, "Folder");
    EXPECT_TRUE(views[3].available);
    EXPECT_EQ(views[4].name, "Gone");
    EXPECT_FALSE(views[4].available);
    EXPECT_TRUE(views[0].available);

    ::chmod((xml / "Contents/MacOS/Main").c_str(), 0644);
    // The views were last read at second 0. At 29 s the old answer still stands although the main
    // file has lost its execute permission; one second later, at 30, the bundle is read again and
    // is found unavailable.
    clock->advance(29s);
    EXPECT_TRUE(coordinator->appViews()[0].available);
    clock->advance(1s);
    EXPECT_FALSE(coordinator->appViews()[0].available);
    EXPECT_EQ(coordinator->appViews()[0].name, "Xml Display");
    // A changed list is read at once.
    coordinator->preferences.apps.pop_back();
    // The clock has not moved since the last reading, so the new size comes from the changed list
    // and not from the 30 seconds running out.
    EXPECT_EQ(coordinator->appViews().size(), 4u);
}

}  // namespace

// ---- publishing, error codes and the system quit

#include "Brisko/PlovekError.h"
#include "Brisko/SignInAttempt.h"
#include "Brisko/TunnelProfile.h"
#include "Brisko/UpdateManifest.h"
#include "api/runtime/Client.h"
#include "api/runtime/CurlTransport.h"

namespace {

// Checks two separate decisions on the same failures: the code sent to the interface, and whether
// a cached profile may be used. The second goes by the kind of failure and not by its code. A
// transport error and a plain runtime_error both answer "serviceUnavailable", but only the first
// allows the cache.
TEST(ErrorCodes, EachFailureHasItsWireCodeAndCachedProfileRule) {
    using api::TransportError;
    const auto transport = std::make_exception_ptr(TransportError(TransportError::Kind::connection, "refused"));
    // The transport failure sits inside the client's error, and it has to be found there for this
    // row to be treated like the bare one.
    const auto wrapped = std::make_exception_ptr(api::ClientError("getAccount", {}, "transport", transport));
    struct Row {
        const char* name;
        std::exception_ptr failure;
        const char* code;
        bool cachedWithoutStatus;
    };
    const std::vector<Row> rows = {
        {"update", std::make_exception_ptr(Brisko::UpdateError(Brisko::UpdateFailure::updateInvalid, "x")),
         "updateInvalid", false},
        {"native", std::make_exception_ptr(NativeException(NativeError::serviceUnavailable)), "serviceUnavailable",
         true},
        {"native busy", std::make_exception_ptr(NativeException(NativeError::busy)), "busy", false},
        {"control", std::make_exception_ptr(Morvik::ControlException(Morvik::ControlFailure::unavailable)),
         "unavailable", true},
        {"node", std::make_exception_ptr(Morvik::ControlException(Morvik::ControlFailure::node_unavailable)),
         "node_unavailable", true},
        {"profile invalid",
         std::make_exception_ptr(Brisko::TunnelProfileException(Brisko::TunnelProfileError::invalid)),
         "invalid_response", false},
        {"profile expired",
         std::make_exception_ptr(Brisko::TunnelProfileException(Brisko::TunnelProfileError::expired)), "expired",
         false},
        {"builder", std::make_exception_ptr(Brisko::PlovekException(Brisko::PlovekError::invalidPolicy)),
         "invalid_request", false},
        {"cancelled", std::make_exception_ptr(Morvik::Cancelled()), "cancelled", false},
        {"login cancelled", std::make_exception_ptr(Brisko::LoginAttemptError(Brisko::LoginError::cancelled)),
         "cancelled", false},
        {"login callback", std::make_exception_ptr(Brisko::LoginAttemptError(Brisko::LoginError::invalidCallback)),
         "serviceUnavailable", false},
        {"transport", transport, "serviceUnavailable", true},
        {"client over transport", wrapped, "serviceUnavailable", true},
        {"other", std::make_exception_ptr(std::runtime_error("x")), "serviceUnavailable", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(AppCoordinator::errorCode(row.failure), row.code) << row.name;
        EXPECT_EQ(AppCoordinator::cachedProfileAllowed(row.failure, std::nullopt), row.cachedWithoutStatus) << row.name;
    }
    // A known access status can overrule the failure: the same transport error allows the cached
    // profile for "active" and refuses it for "suspended".
    EXPECT_TRUE(AppCoordinator::cachedProfileAllowed(transport, std::string("active")));
    EXPECT_FALSE(AppCoordinator::cachedProfileAllowed(transport, std::string("suspended")));
}

using Publishing = CoordinatorHarness;

// Changes facts one at a time and asks for the status after each. The revision stays the same
// while nothing has changed, and several members of the snapshot are derived from preferences,
// system and helper and not stored in the state.
TEST_F(Publishing, RevisionsRiseOnlyForChangesAndTheSnapshotFollowsTheFacts) {
    const auto device = *platform::UUID::fromString("6F3C1D2E-7A8B-4C9D-8E0F-112233445566");
    // Read by the helper's handler at each answer, so a later change takes effect with the next
    // refresh.
    bool healthUnavailable = true;
    Morvik::testing::FakeHelper helper(socketPath, [&](const json&, int) {
        auto reply = connectedReply(device);
        reply.status->healthUnavailable = healthUnavailable;
        reply.status->connectingStage = std::string("engine");
        return std::optional<Brisko::HelperReply>(reply);
    });
    wire();
    auto first = requestJson({{"operation", "status"}});
    EXPECT_EQ(first["revision"], 1);
    EXPECT_FALSE(first.contains("killSwitch"));
    EXPECT_FALSE(first["helperInstalled"].get<bool>());
    EXPECT_EQ(requestJson({{"operation", "status"}})["revision"], 1);
    auto& c = coordinator();
    c.state.receivedBytes = 1;
    EXPECT_EQ(requestJson({{"operation", "status"}})["revision"], 2);
    // A resume that is due after an update is shown as a wanted connection, although
    // desiredConnected itself is not set here.
    c.preferences.resumeAfterUpdate = true;
    auto resuming = requestJson({{"operation", "status"}});
    EXPECT_TRUE(resuming["desiredConnected"].get<bool>());
    // The killSwitch member was absent from the first reply and appears only once an extension is
    // bundled; its value is then false, because no protection is active.
    system->bundled = true;
    EXPECT_EQ(requestJson({{"operation", "status"}})["killSwitch"], false);

    // Connecting while the helper reports health unavailable for this
    // device: "dnsUnavailable" in the snapshot only.
    c.identity = Morvik::DeviceIdentity{device, std::vector<std::uint8_t>(32, 1)};
    // helperInstalled and the health report come from the helper's last answer, so they change
    // only after this refresh.
    ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
    c.state.phase = HostPhase::connected;
    auto connected = requestJson({{"operation", "status"}});
    EXPECT_TRUE(connected["helperInstalled"].get<bool>());
    const auto since = connected["connectedSince"];
    EXPECT_EQ(since, wallClock->seconds());
    // Moves time on so that a restarted timer would show. The start time must survive the change
    // to connecting and back, and only the disconnected phase below removes it.
    wallClock->advance(10s);
    c.state.phase = HostPhase::connecting;
    auto recovering = requestJson({{"operation", "status"}});
    EXPECT_EQ(recovering["error"], "dnsUnavailable");
    EXPECT_FALSE(c.state.error);
    EXPECT_EQ(recovering["connectedSince"], since);
    c.state.phase = HostPhase::connected;
    EXPECT_EQ(requestJson({{"operation", "status"}})["connectedSince"], since);
    // An error stored in the state comes before the one derived from the helper's health, so the
    // snapshot now says "busy" and not "dnsUnavailable".
    c.state.error = "busy";
    c.state.phase = HostPhase::connecting;
    EXPECT_EQ(requestJson({{"operation", "status"}})["error"], "busy");
    c.state.error.reset();
    healthUnavailable = false;
    ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
    c.state.phase = HostPhase::disconnected;
    EXPECT_FALSE(requestJson({{"operation", "status"}}).contains("connectedSince"));

    Brisko::DiagnosticLog::shared().flush();
    auto changes = logRecords(home, "stateChanged");
    std::vector<std::string> keys;
    for (const auto& record : changes) keys.push_back(record.value("phase", "") + ":" + record.value("code", ""));
    // A record is written when the pair of phase and code differs from the last one. The early
    // requests that changed only bytes, preferences or the extension therefore add nothing after
    // "unknown:". The derived dnsUnavailable is logged like a stored error.
    const std::vector<std::string> expected = {"unknown:",   "connected:",      "connecting:dnsUnavailable",
                                               "connected:", "connecting:busy", "disconnected:"};
    EXPECT_EQ(keys, expected);
}

using Quit = CoordinatorHarness;

// Two requests made in a row are answered by one quit, with a single disconnect between them. The
// callback receives true when the quit is refused, which happens here because the disconnect
// fails.
TEST_F(Quit, TwoQuickRequestsShareOneQuitAndARefusalKeepsTheApp) {
    int terminated = 0;
    // Replaced by a counter, so the test can see that the app would end without ending the test
    // process.
    wire([&](AppCoordinator::Wiring& wiring) { wiring.terminate = [&] { ++terminated; }; });
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    account->disconnectFailure = std::make_exception_ptr(NativeException(NativeError::busy));
    std::vector<bool> outcomes;
    c.requestSystemQuit([&](bool refused) { outcomes.push_back(refused); });
    c.requestSystemQuit([&](bool refused) { outcomes.push_back(refused); });
    // Neither callback runs inside requestSystemQuit; both are called later, from the loop.
    EXPECT_TRUE(outcomes.empty());
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
    EXPECT_EQ(account->disconnectCalls, 1);
    EXPECT_EQ(terminated, 0);

    // A refused quit must not block later ones. The next pair starts a new quit, which brings the
    // disconnects to 2 in total, and now that it succeeds both callbacks receive false and the app
    // is ended once.
    account->disconnectFailure = nullptr;
    outcomes.clear();
    c.requestSystemQuit([&](bool refused) { outcomes.push_back(refused); });
    c.requestSystemQuit([&](bool refused) { outcomes.push_back(refused); });
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_EQ(account->disconnectCalls, 2);
    EXPECT_EQ(terminated, 1);
}

}  // namespace
