/*
 * Runs the coordinator's start-up from the first status request to its end and checks what it
 * leaves behind: phase, error, saved preferences, helper commands and connects. Session,
 * preferences, helper and fake system are put in place before startUp is called, because the
 * start-up reads them as it goes. Account connects are replaced by a class that journals them,
 * while the session and vault are real and talk to the test server. Further tests take a started
 * coordinator through sleep, session switches and quit requests, and the last one sends a quit
 * into the shared library.
 */
#include "Morvik/AppCoordinator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Brisko/HelperReply.h"
#include "Morvik/AuthSession.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/tests/SignedInHarness.h"
#include "platform/QuitEvents.h"
#include "platform/UUID.h"
#include "platform/WorkspaceEvents.h"
#include "platform/tests/LogindBus.h"

namespace {

using Morvik::AppCoordinator;
using Morvik::AppPreferences;
using Morvik::HostPhase;
using Morvik::NativeError;
using Morvik::NativeException;
using Morvik::testing::pumpUntil;
using Morvik::testing::thisDeviceText;
using nlohmann::json;
using Lines = std::vector<std::string>;
using UpdatePhase = Brisko::UpdateProgress::Phase;

// The account side as the start-up meets it: the stored session of the
// test's vault against the test's account server, this device's identity,
// and connects that are counted.
class StartUpAccount final : public Morvik::AccountConnection {
public:
    // Used at the first call of authSession, whose result is then kept. A test that wants another
    // session, or a factory that throws, has to replace it before startUp.
    std::function<std::shared_ptr<Morvik::AuthSession>(AppCoordinator&)> makeSession;
    std::shared_ptr<Morvik::AuthSession> session;
    int connectCalls = 0;
    // While true, a connect stays in its loop, looking at the flag again every 5 ms. The phase
    // becomes connected only after the loop, so a connect cancelled during the wait leaves it
    // alone.
    bool holdConnect = false;
    Lines journal;

    asio::awaitable<void> connectTunnel(AppCoordinator& coordinator, std::function<void()> accepted) override {
        ++connectCalls;
        journal.push_back("connect");
        // Called before the wait, so a held connect has already been accepted and a cancel meets
        // it midway.
        accepted();
        while (holdConnect) co_await coordinator.runtime().sleep(std::chrono::milliseconds(5));
        coordinator.state.phase = HostPhase::connected;
    }
    asio::awaitable<void> disconnectTracked(AppCoordinator& coordinator) override {
        journal.push_back("disconnect");
        coordinator.state.phase = HostPhase::disconnected;
        co_return;
    }
    // Completes at once without effect, like enableKillSwitch, clearSession and reopenSignIn
    // below, so the coordinator goes on as if each had succeeded.
    asio::awaitable<void> applyDevices(AppCoordinator&, std::vector<Dornick::Components::Schemas::Device>) override {
        co_return;
    }
    asio::awaitable<void> enableKillSwitch(AppCoordinator&) override { co_return; }
    asio::awaitable<void> clearSession() override { co_return; }
    asio::awaitable<void> reopenSignIn() override { co_return; }
    std::shared_ptr<Morvik::AuthSession> authSession(AppCoordinator& coordinator) override {
        if (!session && makeSession) session = makeSession(coordinator);
        return session;
    }
    // The id is the one in the server's default device list, so the account knows this device.
    asio::awaitable<Morvik::DeviceIdentity> deviceIdentity(AppCoordinator&, std::int64_t) override {
        co_return Morvik::DeviceIdentity{*platform::UUID::fromString(thisDeviceText), std::vector<std::uint8_t>(32, 7)};
    }
};

class StartUpHarness : public Morvik::testing::SignedInHarness {
protected:
    void SetUp() override {
        SignedInHarness::SetUp();
        if (IsSkipped()) return;
        runStartUp = true;
        // The service client the start-up makes talks to the built-in
        // origin: here, the test server, trusted through its own CA.
        const auto ca = temp.path() / "service-ca.pem";
        // The unnamed stream closes at the end of the statement, so the certificate is fully
        // written before a client reads the file.
        std::ofstream(ca) << server.caCertificatePem();
        ::setenv("VELKO_SERVICE_ORIGIN", server.baseURL().c_str(), 1);
        ::setenv("VELKO_SERVICE_CA_FILE", ca.c_str(), 1);
        // Made after the last setenv: its connection fails on a GLib worker
        // thread that reads the environment, and setenv may free the array
        // that thread is reading.
        workspace = std::make_shared<platform::WorkspaceEvents>(
            platform::WorkspaceEvents::Settings{"unix:path=/nonexistent/velko-test-bus", nullptr});
        // A factory, not a ready session, because the runtime and keychain belong to the
        // coordinator, which exists only once startUp has wired it.
        startAccount->makeSession = [this](AppCoordinator& c) {
            return std::make_shared<Morvik::AuthSession>(
                c.runtime(), c.keychain(),
                Morvik::AuthSession::Options{server.baseURL(), server.transport(),
                                             Morvik::CredentialVault(std::nullopt, service), wallClock});
        };
    }

    // Writes the same vault entry as wireSignedIn but sets nothing on the coordinator: the
    // start-up has to find the session by itself. Call it before startUp.
    void storeSession() {
        Morvik::Credential stored{42, "tester", "access-1", "refresh-1",
                                  Morvik::Credential::fromUnix(1'800'000'000 + 3600)};
        Morvik::CredentialVault(std::nullopt, service).save(stored, Morvik::CredentialVault::sessionAccount);
    }
    // The preferences as an earlier run left them.
    void storePreferences(const std::function<void(AppPreferences&)>& change) {
        // Works on the defaults directly, so the change is on disk before the coordinator is
        // wired. Loading first keeps the values that the change leaves alone.
        platform::UserDefaults defaults(home, std::string(Brisko::Brand::bundleId));
        auto preferences = AppPreferences::load(defaults);
        change(preferences);
        preferences.save(defaults);
    }
    // A helper answering status, and updateStatus with `update`.
    void startHelper(std::optional<Brisko::UpdateProgress> update = std::nullopt,
                     Brisko::HelperReply::Phase phase = Brisko::HelperReply::Phase::idle) {
        // Captures by value, since the helper goes on answering after this function has returned.
        // Commands other than updateStatus, confirmUpdate among them, get a plain reply with the
        // given phase.
        helper = std::make_unique<Morvik::testing::FakeHelper>(socketPath, [update, phase](const json& command, int) {
            if (command.value("operation", "") == "updateStatus") {
                return Brisko::HelperReply(Brisko::HelperReply::Phase::idle, std::nullopt, std::nullopt, update);
            }
            return Brisko::HelperReply(phase);
        });
    }
    // Wires the coordinator, sends the first request and waits for the
    // start-up to end.
    AppCoordinator& startUp(std::function<void(AppCoordinator::Wiring&)> more = {}) {
        // The test's own changes run last, so they can override what is wired here.
        wire([this, more](AppCoordinator::Wiring& wiring) {
            wiring.vaultService = service;
            wiring.account = startAccount;
            wiring.workspace = workspace;
            if (more) more(wiring);
        });
        requestJson({{"operation", "status"}});
        auto& c = coordinator();
        // The status reply can come before the start-up is over. The pointer is tested as well, so
        // that a task not made yet is not taken for one that has ended.
        EXPECT_TRUE(pumpUntil([&] { return c.initialization && c.initialization->ended(); }));
        return c;
    }
    // A helper that was not started and one that was not asked both give an empty list, so a row's
    // default fits either.
    Lines helperOperations() { return helper ? helper->operations() : Lines{}; }

    std::shared_ptr<StartUpAccount> startAccount = std::make_shared<StartUpAccount>();
    // Nobody on this bus: the observers are installed and never called.
    std::shared_ptr<platform::WorkspaceEvents> workspace;
    std::unique_ptr<Morvik::testing::FakeHelper> helper;
};

// ---- the start-up's paths, one process per row

struct Row {
    // The fields down to installAtStartup are what the start-up meets, those from phase on are
    // what it must leave. The defaults describe a machine with nothing installed and nobody signed
    // in, so a row names only what differs from that.
    const char* name;
    bool storedSession = false;
    bool setupComplete = false;
    // With none, no helper runs. With foreign, one runs but the client expects another user's uid
    // and turns it down. With answers, the helper replies normally.
    enum class Helper { none, foreign, answers } helper = Helper::none;
    bool outdatedHelper = false;
    // Matters where no helper answers: HelperFilesGoneUndoTheSetUp leaves it false and loses its
    // set-up, while rows with an answering helper leave it false and keep theirs.
    bool helperFilesPresent = false;
    std::optional<Brisko::UpdateProgress> pendingUpdate;
    // The update result shown last, as phase and version, for example "rolledBack:2.0.0".
    std::optional<std::string> resultSeen;
    // Resuming takes a stored session as well: the row that has one expects a single connect, the
    // row without expects none.
    bool resumeAfterUpdate = false;
    bool installAtStartup = false;

    HostPhase phase = HostPhase::signedOut;
    std::optional<std::string> error;
    Lines helperOperations;
    bool updateRequired = false;
    // The saved flag after the start-up, which is not always the one before it: missing helper
    // files turn true into false.
    bool setupCompleteAfter = false;
    int connects = 0;
};

// Rows show by name in the test list.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Brisko::UpdateProgress rolledBack{UpdatePhase::rolledBack, "2.0.0", 100, std::nullopt};
const Brisko::UpdateProgress ready{UpdatePhase::ready, "2.0.0", 100, std::nullopt};
// What a current helper is asked, in this order. An outdated one gets no further than the status.
const Lines updateQueries{"status", "confirmUpdate", "updateStatus"};

// Designated initialisers must follow the order of the fields in Row. The two rolledBack rows
// differ in resultSeen alone: unset, the result is shown as an error; set to "rolledBack:2.0.0",
// it stays silent, though the helper is asked the same three questions.
const Row rows[] = {
    {.name = "NothingInstalledNoSession"},
    // A helper served by another user is a failure, not an absent helper.
    {.name = "AHelperFailureIsSilentForAUserWhoNeverSetUp", .helper = Row::Helper::foreign, .helperOperations = {}},
    {.name = "AHelperFailureShowsWithAStoredSession",
     .storedSession = true,
     .helper = Row::Helper::foreign,
     // Signed in, the account not read yet.
     .phase = HostPhase::access,
     .error = "serviceUnavailable"},
    {.name = "AHelperFailureShowsAfterACompletedSetUp",
     .setupComplete = true,
     .helper = Row::Helper::foreign,
     .helperFilesPresent = true,
     .error = "serviceUnavailable",
     .setupCompleteAfter = true},
    {.name = "AnOutdatedHelperIsNotAskedForItsUpdate",
     .helper = Row::Helper::answers,
     .outdatedHelper = true,
     .helperOperations = {"status"},
     .updateRequired = true},
    {.name = "ACurrentHelperIsAskedForItsUpdate", .helper = Row::Helper::answers, .helperOperations = updateQueries},
    {.name = "ANewRolledBackUpdateIsShownOnce",
     .helper = Row::Helper::answers,
     .pendingUpdate = rolledBack,
     .error = "updateRolledBack",
     .helperOperations = updateQueries},
    {.name = "ARolledBackUpdateAlreadySeenIsNotShown",
     .helper = Row::Helper::answers,
     .pendingUpdate = rolledBack,
     .resultSeen = "rolledBack:2.0.0",
     .helperOperations = updateQueries},
    {.name = "HelperFilesGoneUndoTheSetUp", .storedSession = true, .setupComplete = true, .phase = HostPhase::setup},
    {.name = "AnUpdateInterruptedConnectionIsResumed",
     .storedSession = true,
     .setupComplete = true,
     .helper = Row::Helper::answers,
     .resumeAfterUpdate = true,
     .phase = HostPhase::connected,
     .helperOperations = updateQueries,
     .setupCompleteAfter = true,
     .connects = 1},
    {.name = "NoResumedConnectionWithoutASession",
     .setupComplete = true,
     .helper = Row::Helper::answers,
     .resumeAfterUpdate = true,
     .helperOperations = updateQueries,
     .setupCompleteAfter = true},
    // The app is about to be replaced, but a failed install must leave a
    // working coordinator: the tail runs, and the tick stands still.
    {.name = "AnInstallationAtStartStillRunsTheTail",
     .storedSession = true,
     .setupComplete = true,
     .helper = Row::Helper::answers,
     .pendingUpdate = ready,
     .installAtStartup = true,
     .phase = HostPhase::updating,
     .helperOperations = updateQueries,
     .setupCompleteAfter = true},
};

class StartUp : public StartUpHarness, public ::testing::WithParamInterface<Row> {};

TEST_P(StartUp, RunsItsStepsAndAlwaysTheTail) {
    const Row& row = GetParam();
    if (row.storedSession) storeSession();
    storePreferences([&](AppPreferences& p) {
        p.setupComplete = row.setupComplete;
        // Follows setupComplete, so that a row whose set-up gets undone also has a wish to connect
        // that must be cleared.
        p.desiredConnected = row.setupComplete;
        p.updateResultSeen = row.resultSeen;
        if (row.resumeAfterUpdate) p.resumeAfterUpdate = true;
    });
    if (row.helper != Row::Helper::none) startHelper(row.pendingUpdate);
    system->outdatedHelper = row.outdatedHelper;
    system->helperInstalled = row.helperFilesPresent;
    system->installAtStartup = row.installAtStartup;
    auto& c = startUp([&](AppCoordinator::Wiring& wiring) {
        // The helper runs as this user, so expecting the next uid makes it look like someone
        // else's.
        if (row.helper == Row::Helper::foreign) wiring.network.serverUID = ::getuid() + 1;
    });

    EXPECT_EQ(c.state.phase, row.phase) << toString(c.state.phase);
    EXPECT_EQ(c.state.error, row.error);
    EXPECT_EQ(c.state.updateRequired, row.updateRequired);
    EXPECT_EQ(helperOperations(), row.helperOperations);
    EXPECT_EQ(startAccount->connectCalls, row.connects);
    // Loaded back from the defaults instead of taken from memory, so the checks see what the next
    // run would read.
    const auto saved = AppPreferences::load(c.defaults());
    EXPECT_EQ(saved.setupComplete, row.setupCompleteAfter);
    // Holds for a row that began with a completed set-up and lost it: the wish to connect has to
    // go too, or it would outlive the set-up it needs.
    if (!row.setupCompleteAfter && row.setupComplete) {
        EXPECT_FALSE(saved.desiredConnected);
    }
    if (row.error == "updateRolledBack") {
        // The marker has the same form as resultSeen, and it is what keeps a later start from
        // showing the result again.
        EXPECT_EQ(saved.updateResultSeen, "rolledBack:2.0.0");
    }
    if (row.installAtStartup) {
        // Steps 11 to 16 were skipped: no session was read.
        EXPECT_FALSE(c.credential);
        EXPECT_EQ(c.state.updateProgress, ready);
        // The version comes from the update that the helper reported as ready.
        EXPECT_EQ(system->calls, Lines{"autoApply 2.0.0"});
    } else if (row.storedSession && !row.error) {
        // A stored session without an error means that the start-up read the credential and got
        // this device's identity.
        EXPECT_EQ(c.state.username, "tester");
        EXPECT_TRUE(c.identity);
    }
    // The tail: five observers and the ticker, in every row.
    EXPECT_EQ(c.observers.size(), 5u);
    // Asserted, as the next line dereferences it. The ticker must still be running after the
    // start-up; the quit tests below show when it ends.
    ASSERT_TRUE(c.ticker);
    EXPECT_FALSE(c.ticker->ended());
    // A status during the installation answers at once, and the tick
    // stands still.
    if (row.installAtStartup) {
        EXPECT_EQ(requestJson({{"operation", "status"}})["phase"], "updating");
        const auto before = helperOperations().size();
        // False means that the tick ended without a failure. The unchanged count then shows that
        // it sent the helper nothing while the installation was under way.
        ASSERT_FALSE(run([&c]() { return c.tick(); }));
        EXPECT_EQ(helperOperations().size(), before);
    }
}

// The name becomes part of the test's name, so it has to be unique among the rows and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, StartUp, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A step that throws where no step expected it (the session's factory, an
// unreadable service CA) still ends the start-up in a phase with an error
// the page can show, and the tail still runs.
struct Throwing {
    const char* name;
    bool sessionThrows = false;
    bool caUnreadable = false;
};

void PrintTo(const Throwing& row, std::ostream* out) { *out << row.name; }

const Throwing throwingRows[] = {
    {.name = "TheSessionCannotBeMade", .sessionThrows = true},
    {.name = "TheServiceCaCannotBeRead", .caUnreadable = true},
};

class ThrowingStep : public StartUpHarness, public ::testing::WithParamInterface<Throwing> {};

TEST_P(ThrowingStep, EndsInAPhaseWithAnErrorAndRunsTheTail) {
    const Throwing& row = GetParam();
    // Stored for both rows, so the account steps have a session to work on when one of them
    // throws.
    storeSession();
    if (row.sessionThrows) {
        // A plain runtime_error, not a NativeException: a failure of a type without a code of its
        // own still has to reach the page as serviceUnavailable.
        startAccount->makeSession = [](AppCoordinator&) -> std::shared_ptr<Morvik::AuthSession> {
            throw std::runtime_error("the keychain worker is gone");
        };
    }
    // Overwrites the certificate that SetUp wrote, in the file the environment variable names, so
    // the file is there but cannot be parsed.
    if (row.caUnreadable) std::ofstream(temp.path() / "service-ca.pem") << "not a certificate";
    auto& c = startUp();
    // The exact phase is left open; what counts is that loading was left, both in the state and in
    // the reply the page gets.
    EXPECT_NE(c.state.phase, HostPhase::loading);
    EXPECT_EQ(c.state.error, "serviceUnavailable");
    EXPECT_NE(requestJson({{"operation", "status"}})["phase"], "loading");
    EXPECT_EQ(c.observers.size(), 5u);
    ASSERT_TRUE(c.ticker);
    EXPECT_FALSE(c.ticker->ended());
}

INSTANTIATE_TEST_SUITE_P(Paths, ThrowingStep, ::testing::ValuesIn(throwingRows),
                         [](const ::testing::TestParamInfo<Throwing>& info) { return std::string(info.param.name); });

// ---- the observers

using Observers = StartUpHarness;

TEST_F(Observers, ScreensWakingWhileAwakeChangeNothingAndAfterSleepWakeTheSystem) {
    startHelper();
    auto& c = startUp();
    // Both counts are taken after the start-up, which asks the helper itself, so the comparisons
    // below see only what the observers do.
    const auto refreshes = system->forcedRefreshes;
    const auto asked = helperOperations().size();
    // These values differ from what a wake sets, which is 2 for the delay, so a reset by the first
    // screensDidWake would show.
    c.nextReconnect = 1234;
    c.retryDelay = 16;
    ASSERT_FALSE(run([&c]() { return c.screensDidWake(); }));
    EXPECT_EQ(c.nextReconnect, 1234);
    EXPECT_EQ(c.retryDelay, 16u);
    EXPECT_EQ(system->forcedRefreshes, refreshes);
    EXPECT_EQ(helperOperations().size(), asked);

    ASSERT_FALSE(run([&c]() { return c.systemWillSleep(); }));
    EXPECT_TRUE(c.systemSleeping);
    ASSERT_FALSE(run([&c]() { return c.screensDidWake(); }));
    EXPECT_FALSE(c.systemSleeping);
    // Back from 16 to 2, so the delay that had grown before the sleep does not carry over.
    EXPECT_EQ(c.retryDelay, 2u);
    EXPECT_EQ(system->forcedRefreshes, refreshes + 1);
    // The wake ticks at once.
    EXPECT_EQ(helperOperations().size(), asked + 1);
}

TEST_F(Observers, ASessionSwitchedAwayDuringAConnectCancelsItThenDisconnectsReleasingProtection) {
    startHelper();
    storeSession();
    storePreferences([](AppPreferences& p) { p.setupComplete = true; });
    system->helperInstalled = true;
    auto& c = startUp();
    ASSERT_TRUE(c.credential);
    // Set by hand, so that the disconnect has protection to release; the single false in
    // filterCalls below is that release.
    c.state.protectionActive = true;
    startAccount->holdConnect = true;
    // Sent without waiting for its reply, as the connect is held and the test has to go on while
    // it runs.
    auto connecting = send({{"operation", "connect"}});
    ASSERT_TRUE(pumpUntil([&] { return startAccount->connectCalls == 1; }));
    // Taken while the connect is running; a higher number afterwards shows that the session switch
    // moved the operations on.
    const auto generation = c.operations->generation();

    ASSERT_FALSE(run([&c]() { return c.sessionDidResignActive(); }));
    EXPECT_FALSE(c.sessionActive);
    EXPECT_GT(c.operations->generation(), generation);
    // The hold is still set, so the connect cannot finish by itself and its request ends because
    // it was cancelled.
    ASSERT_TRUE(pumpUntil([&] { return connecting->done; }));
    EXPECT_FALSE(c.operations->task());
    // Cancelled first, then the tunnel went down with its protection.
    EXPECT_EQ(startAccount->journal, (Lines{"connect", "disconnect"}));
    EXPECT_EQ(system->filterCalls, std::vector<bool>{false});
    EXPECT_FALSE(c.maintenanceActivity);

    // Back again: the tick runs at once and may reconnect.
    startAccount->holdConnect = false;
    ASSERT_FALSE(run([&c]() { return c.sessionDidBecomeActive(); }));
    EXPECT_TRUE(c.sessionActive);
    EXPECT_EQ(c.retryDelay, 2u);
}

TEST_F(Observers, LogindsSleepWakeAndSessionSignalsReachTheCoordinator) {
    platform::testing::LogindBus bus(temp.path());
    // Replaces the object made in SetUp before startUp wires it, so the observers listen to a bus
    // that does send signals.
    workspace =
        std::make_shared<platform::WorkspaceEvents>(platform::WorkspaceEvents::Settings{bus.address(), nullptr});
    auto& c = startUp();
    // A bus signal reaches those subscribed at that moment and is not kept for later, so both
    // watches must stand before the first one is sent.
    ASSERT_TRUE(pumpUntil([&] { return workspace->watchingSleep() && workspace->watchingSession(); }));
    bus.sleep(true);
    ASSERT_TRUE(pumpUntil([&] { return c.systemSleeping; }));
    bus.sleep(false);
    ASSERT_TRUE(pumpUntil([&] { return !c.systemSleeping; }));
    bus.setActive(false);
    ASSERT_TRUE(pumpUntil([&] { return !c.sessionActive; }));
    bus.setActive(true);
    ASSERT_TRUE(pumpUntil([&] { return c.sessionActive; }));
}

// ---- the system's quit request, as the app shell delivers it

using SystemQuit = StartUpHarness;

TEST_F(SystemQuit, WhileConnectedTheTunnelGoesDownTheAnswerHasNoErrorAndTheAppIsEnded) {
    startHelper(std::nullopt, Brisko::HelperReply::Phase::idle);
    auto& c = startUp();
    int terminated = 0;
    platform::QuitEvents::setTerminateHandler([&] { ++terminated; });
    // Set by hand with no connect behind it, so the account's journal holds nothing but what the
    // quit adds.
    c.state.phase = HostPhase::connected;
    std::vector<platform::QuitEvents::Answer> answers;
    // True means that a handler took the request; the answer comes later through the callback,
    // once the loop has been pumped.
    ASSERT_TRUE(platform::QuitEvents::deliver([&](platform::QuitEvents::Answer answer) { answers.push_back(answer); }));
    // A second request while the first runs gets the first one's outcome.
    ASSERT_TRUE(platform::QuitEvents::deliver([&](platform::QuitEvents::Answer answer) { answers.push_back(answer); }));
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector{platform::QuitEvents::Answer::terminate, platform::QuitEvents::Answer::terminate}));
    // One disconnect for two requests: the second joined the running quit instead of starting its
    // own.
    EXPECT_EQ(startAccount->journal, Lines{"disconnect"});
    EXPECT_EQ(c.state.phase, HostPhase::signedOut);
    // The ticker may end a little after the answers are given, so the loop is pumped further only
    // if it has not ended yet.
    EXPECT_TRUE(c.ticker->ended() || pumpUntil([&] { return c.ticker->ended(); }));
    EXPECT_EQ(terminated, 1);
}

TEST_F(SystemQuit, AFailingQuitIsRefusedWithUserCanceledAndTheAppStays) {
    auto& c = startUp();
    int terminated = 0;
    platform::QuitEvents::setTerminateHandler([&] { ++terminated; });
    // The filter cannot be turned off: the quit fails.
    c.state.protectionActive = true;
    system->bundled = true;
    system->filterFailure = std::make_exception_ptr(NativeException(NativeError::busy));
    std::optional<platform::QuitEvents::Answer> answer;
    ASSERT_TRUE(platform::QuitEvents::deliver([&](platform::QuitEvents::Answer value) { answer = value; }));
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, platform::QuitEvents::Answer::refused);
    // The Apple event code for an action the user cancelled, which tells the sender that the quit
    // was turned down.
    EXPECT_EQ(platform::QuitEvents::errorNumber(*answer), -128);
    EXPECT_EQ(terminated, 0);
    // After a refused quit the coordinator must remain usable: the ticker goes on and the reason
    // stays in the state.
    EXPECT_FALSE(c.ticker->ended());
    EXPECT_EQ(c.state.error, "busy");
}

TEST_F(SystemQuit, TheDiagnosticStateHasItsSeventeenKeysAndEmptyAccountFieldsWhenSignedOut) {
    auto& c = startUp();
    const auto values = c.diagnosticState();
    Lines keys;
    // Copied into a list because the map made below sorts its keys. The list checks order and
    // duplicates, the map is there for lookup by name.
    for (const auto& [key, value] : values) keys.push_back(key);
    EXPECT_EQ(keys, (Lines{"subject", "username", "deviceID", "phase", "error", "setupState", "setupComplete",
                           "helperInstalled", "approvalGranted", "updateRequired", "desiredConnected", "countryRouting",
                           "autoConnect", "countryRanges", "killSwitch", "protocolMode", "osVersion"}));
    const std::map<std::string, std::string> map(values.begin(), values.end());
    // When signed out the account keys stay in place with empty values, whereas a missing error is
    // written out as "none".
    EXPECT_EQ(map.at("subject"), "");
    EXPECT_EQ(map.at("username"), "");
    EXPECT_EQ(map.at("deviceID"), "");
    EXPECT_EQ(map.at("error"), "none");
    EXPECT_EQ(map.at("phase"), "signedOut");
    EXPECT_EQ(map.at("helperInstalled"), "false");
    EXPECT_FALSE(map.at("osVersion").empty());
}

// The app links this layer and libMorvik.so carries a hidden copy of its
// own: the request the test's copy delivers must reach the handler that the
// library's start-up registered in its copy.
TEST(SystemQuitThroughTheLibrary, TheShellsRequestReachesTheHostInsideLibMorvik) {
    platform::testing::TempFolder temp;
    const auto home = temp.path() / "home";
    const auto root = temp.path() / "root";
    std::filesystem::create_directories(home);
    // The folders and variables are in place before the library is loaded, so what it reads at
    // load or at the first request points into the temporary root.
    std::filesystem::create_directories(root / "var/run/com.velkovpn.desktop");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELKO_SYSTEM_ROOT", root.c_str(), 1);
    ::setenv("VELKO_ANALYTICS_ORIGIN", "http://127.0.0.1:9", 1);
    using Entry = void (*)(const std::uint8_t*, std::intptr_t, void (*)(const char*, void*), void*);
    // RTLD_NOW makes a missing symbol fail here and not in the middle of a call; RTLD_LOCAL keeps
    // the library's symbols from being offered to libraries loaded later.
    void* library = ::dlopen(MORVIK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto request = reinterpret_cast<Entry>(::dlsym(library, "morvik_request"));
    ASSERT_NE(request, nullptr);
    const auto status = [&] {
        Morvik::testing::Answer answer;
        const std::string text = R"({"operation":"status"})";
        request(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()),
                &Morvik::testing::Answer::receive, &answer);
        // The callback writes into an answer that lives in this frame, so the function pumps until
        // it is done before going on.
        EXPECT_TRUE(pumpUntil([&] { return answer.done; }));
        return json::parse(answer.text);
    };
    // No handler exists before the library's first request, so the one that appears next comes
    // from the start-up this request sets off.
    EXPECT_FALSE(platform::QuitEvents::hasHandler());
    // The reply is not needed. The handler may be registered after it has come, hence the wait
    // that follows.
    status();
    ASSERT_TRUE(pumpUntil([] { return platform::QuitEvents::hasHandler(); }));

    int terminated = 0;
    platform::QuitEvents::setTerminateHandler([&] { ++terminated; });
    std::optional<platform::QuitEvents::Answer> answer;
    ASSERT_TRUE(platform::QuitEvents::deliver([&](platform::QuitEvents::Answer value) { answer = value; }));
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    // The answer follows the library's quit command, and only an accepted
    // quit ends the app, through the shell's own handler.
    const bool failed = status().contains("error");
    // Whether the quit succeeds is left open, and the test checks that the three signs agree: with
    // an error in the state the answer is refused and terminated stays 0, without one the answer
    // is not refused and terminated is 1.
    EXPECT_EQ(*answer == platform::QuitEvents::Answer::refused, failed);
    EXPECT_EQ(terminated, failed ? 0 : 1);
}

}  // namespace
