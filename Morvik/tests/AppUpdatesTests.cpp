/*
 * Drives the coordinator's update flow against scripted neighbours: signed feed manifests, a fake
 * helper on a socket, a notification server on a private bus and clocks moved by hand. A test
 * publishes a manifest and scripts helper replies, then triggers a check, a poll or a user
 * request. It judges the outcome by the coordinator's state and preferences and by the list of
 * operations the helper received. Pauses in the flow advance a fake clock, so long waits cost no
 * real time. The tests go from the check through staging and polling to automatic installation and
 * notices.
 */
#include "Morvik/AppUpdates.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "AnalyticsKX/SQLite.h"
#include "Brisko/tests/UpdateTestSupport.h"
#include "Morvik/tests/CoordinatorHarness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Brisko::HelperReply;
using Brisko::UpdateProgress;
using Morvik::AppCoordinator;
using Morvik::HostPhase;
using nlohmann::json;
using Lines = std::vector<std::string>;
using UpdatePhase = UpdateProgress::Phase;

// Has to lie above the running release to count as an offer; the tests below treat even 1.0.0 as
// above it.
const std::string offered = "1.2.3";

// The percentage follows from the phase: 40 while downloading and 100 in the other phases, failed
// ones included.
UpdateProgress progress(UpdatePhase phase, std::string version = offered, std::optional<std::string> error = {}) {
    return UpdateProgress{phase, std::move(version), phase == UpdatePhase::downloading ? 40 : 100, std::move(error)};
}

// Error and progress are independent: one reply can carry both, as the case of an unknown code
// does.
HelperReply updateReply(std::optional<UpdateProgress> update, std::optional<std::string> error = {}) {
    return HelperReply(HelperReply::Phase::idle, std::nullopt, std::move(error), std::move(update));
}

// A reply this client refuses: the exchange fails as with a helper that
// broke off.
HelperReply brokenReply() {
    HelperReply reply(HelperReply::Phase::idle);
    // The rest of the reply is valid, so the version number alone causes the refusal.
    reply.version = 2;
    return reply;
}

// What the scripted helper answers, per operation: queued replies first,
// then the operation's standing reply. Status answers idle by default.
struct HelperScript {
    // Guards the maps and the hook, which the test body changes while the helper's handler may be
    // reading them.
    std::mutex lock;
    std::map<std::string, std::deque<HelperReply>> queued;
    std::map<std::string, HelperReply> standing;
    // Called with the operation's name for each command, before its reply goes out; empty by
    // default.
    std::function<void(const std::string&)> onCommand;

    // Chooses the reply and copies the hook under the lock, then calls the hook with the lock
    // released.
    std::optional<HelperReply> answer(const json& command) {
        const std::string operation = command.value("operation", "");
        std::function<void(const std::string&)> hook;
        std::optional<HelperReply> reply;
        {
            std::lock_guard hold(lock);
            hook = onCommand;
            // A queued reply is used up by being given. Once the queue is empty the operation
            // falls back to its standing reply, so a test can script a beginning and a steady
            // state.
            if (auto found = queued.find(operation); found != queued.end() && !found->second.empty()) {
                reply = found->second.front();
                found->second.pop_front();
            } else if (auto fixed = standing.find(operation); fixed != standing.end()) {
                reply = fixed->second;
            } else {
                // This idle reply carries no update progress, so a poll without a script sees a
                // helper that holds no release.
                reply = HelperReply(HelperReply::Phase::idle);
            }
        }
        // Outside the lock, so a hook may take its time or call queue and always itself without a
        // deadlock.
        if (hook) hook(operation);
        return reply;
    }
    // Appends to what is still waiting; replies are given in the order in which they were queued.
    void queue(const std::string& operation, std::vector<HelperReply> replies) {
        std::lock_guard hold(lock);
        for (auto& reply : replies) queued[operation].push_back(std::move(reply));
    }
    void always(const std::string& operation, HelperReply reply) {
        std::lock_guard hold(lock);
        // Replaces an earlier standing reply. Queued replies for the same operation still go
        // first.
        standing.insert_or_assign(operation, std::move(reply));
    }
};

// The system neighbour with the coordinator's real update road; set-up
// and the helper comparison are recorded.
class UpdateSystem final : public Morvik::SystemIntegration {
public:
    void refreshStatus(bool) override {}
    ExtensionState extensionState() const override { return ExtensionState::unknown; }
    bool daemonEnabled() const override { return false; }
    bool loginItemEnabled() const override { return false; }
    bool loginItemAwaitingApproval() const override { return false; }
    bool isHelperInstalled() const override { return true; }
    bool extensionBundled() const override { return false; }
    bool approvalPending() const override { return false; }
    asio::awaitable<void> setFilterEnabled(bool) override { co_return; }
    asio::awaitable<void> requestRestart(bool) override { co_return; }
    asio::awaitable<void> installHelper() override {
        // Only noted down, so a test can tell that the update set up the helper without anything
        // being installed.
        calls.push_back("installHelper");
        co_return;
    }
    asio::awaitable<bool> helperUpdateRequired() override {
        calls.push_back("helperUpdateRequired");
        co_return outdatedHelper;
    }
    asio::awaitable<void> checkForUpdate(AppCoordinator& coordinator) override {
        auto reading = coordinator.readUpdateFeed();
        co_await std::move(reading);
    }
    // As with the check, the staging that runs is the coordinator's own.
    asio::awaitable<void> stageUpdate(AppCoordinator& coordinator) override {
        auto staging = coordinator.stageCheckedRelease();
        co_await std::move(staging);
    }

    Lines calls;
    bool outdatedHelper = false;
};

// Lays out just enough of a bundle to be identified. The executable named in the plist is not
// created; the identifier matters because notices are not posted without it.
void layOutBundle(const std::filesystem::path& bundle) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>"
           "<key>CFBundleExecutable</key><string>Wrenfield</string></dict></plist>\n";
}

// A session bus of the test's own with the notification stand-in on it.
class NotificationServer {
public:
    // The order is fixed: the bus prints its address as its first line, and the notification
    // server needs that address in its environment to connect.
    NotificationServer(const std::filesystem::path& record, bool click) {
        bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, address);
        // Without an address there is no bus to serve; ready stays false and the tests stop at
        // their assertion on it.
        if (address.empty()) return;
        std::vector<std::string> command{VELKO_NOTIFICATION_SERVER, record.string()};
        if (click) command.push_back("--click");
        std::string owned;
        server_ = spawn(command, {"DBUS_SESSION_BUS_ADDRESS=" + address}, owned);
        // The server reports "owned" as its first line; any other text, or none, leaves ready
        // false.
        ready = owned == "owned";
    }
    ~NotificationServer() {
        // The server goes before the bus it is connected to.
        for (pid_t pid : {server_, bus_}) {
            // A failed start leaves -1 here, and kill with pid -1 would signal every process the
            // user is allowed to signal.
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string address;
    bool ready = false;

private:
    // Starts the program with extra environment and reads its first line.
    static pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra, std::string& line) {
        // The extra entries come first because getenv returns the first match, so the private bus
        // address wins over one inherited from the environment.
        std::vector<std::string> environment(extra);
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> argv;
        // The argument vector was taken by value, so these pointers are writable and stay valid
        // until the spawn call is over.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on standard
        // output does not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = -1;
        // The pid's value is unspecified after a failed spawn, so it is set back to -1 for the
        // read loop and the destructor to skip.
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now, so a program that exits without printing gives
        // end of file instead of a read that hangs. The newline is not kept.
        char c;
        while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return pid;
    }

    pid_t bus_ = -1;
    pid_t server_ = -1;
};

// Joins the scripted neighbours to the coordinator harness. Tests adjust the road, the bundle path
// or the script first and then call start, which wires them in.
class AppUpdates : public Morvik::testing::CoordinatorHarness {
protected:
    void SetUp() override {
        CoordinatorHarness::SetUp();
        // The base class may skip the test; the set-up below is then pointless and is left out.
        if (IsSkipped()) return;
        ::setenv("VELKO_SYSTEM_ROOT", (temp.path() / "system").c_str(), 1);
        // Asked for after the variable is set, so the installed location can follow the temporary
        // system root.
        bundle = Brisko::Brand::appPath();
        // The coordinator trusts this signer's key, so manifests from offer verify and those of
        // another signer do not.
        road->publicKey = signer.publicKey();
        // Reads the current feed at each call, so offer and unreachable take effect at the next
        // check. An empty feed throws like a failed download.
        road->fetchFeed = [this] {
            std::lock_guard hold(feedLock);
            if (!feed) throw std::runtime_error("the feed is unreachable");
            return *feed;
        };
        // Read live as well, which lets a test change the idle time or the window between two
        // decisions.
        road->secondsSinceLastInput = [this] { return idleSeconds; };
        road->windowVisible = [this] { return windowVisible; };
        road->openApplication = [this] { ++raised; };
        // Nobody listens on this bus unless a test brings a server.
        road->notifications = std::make_shared<platform::DesktopNotifications>("unix:path=/nonexistent/bus");
        // Returns without waiting and advances the monotonic clock by the requested length, so
        // timeouts expire as if the time had passed. The wall clock, which the due times use, is
        // left alone.
        road->sleep = [this](std::chrono::nanoseconds length) -> asio::awaitable<void> {
            ++pauses;
            monotonicClock->advance(length);
            co_return;
        };
    }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    // Has to run before coordinator() is used. The optional adjust function comes last and can
    // override the wiring set here.
    void start(std::function<void(AppCoordinator::Wiring&)> adjust = {}) {
        layOutBundle(bundle);
        helper = std::make_unique<Morvik::testing::FakeHelper>(
            socketPath, [this](const json& command, int) { return script.answer(command); });
        wire([this, adjust](AppCoordinator::Wiring& wiring) {
            wiring.ownBundle = bundle;
            wiring.system = updateSystem;
            wiring.updates = road;
            if (adjust) adjust(wiring);
        });
        // Does not reach the helper: the operation lists below hold no "status" for it, just the
        // one that refresh causes.
        requestJson({{"operation", "status"}});
    }

    // Publishes a freshly signed manifest without triggering a read. The minimum is the oldest
    // release that may go on without a required update.
    void offer(const std::string& version = offered, const std::string& minimum = "0.1.0") {
        auto manifest = Brisko::testing::goodManifest(wallClock->seconds());
        manifest.version = version;
        manifest.minimumVersion = minimum;
        std::lock_guard hold(feedLock);
        feed = signer.signedManifest(manifest);
    }
    // Empties the feed, which makes the next fetch throw; an offer already held by the coordinator
    // is not touched.
    void unreachable() {
        std::lock_guard hold(feedLock);
        feed.reset();
    }
    // A helper that answers status makes the network usable.
    void refresh(HelperReply::Phase phase = HelperReply::Phase::idle) {
        // The reply stays in force after this call, so later status exchanges in the same test
        // report the same phase.
        script.always("status", HelperReply(phase));
        auto& c = coordinator();
        ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
    }
    // Returns the exception of the check, or a null pointer on success. A true value in the
    // assertions therefore means that the check failed.
    std::exception_ptr check() {
        auto& c = coordinator();
        return run([&c]() { return c.checkForUpdate(); });
    }
    // One round of the periodic update poll; it must not throw, whatever the helper reports.
    void poll() {
        auto& c = coordinator();
        ASSERT_FALSE(run([&c]() { return c.pollUpdateStatus(); }));
    }
    bool runBool(std::function<asio::awaitable<bool>()> body) {
        // Shared with the coroutine, so the flag it writes to stays alive for as long as the
        // coroutine does. It remains false if the body throws.
        auto result = std::make_shared<bool>(false);
        EXPECT_FALSE(run([body, result]() -> asio::awaitable<void> {
            auto running = body();
            *result = co_await std::move(running);
        }));
        return *result;
    }
    // The commands the helper has received so far, in order of arrival.
    Lines operations() { return helper->operations(); }
    long count(const std::string& operation) {
        const auto all = operations();
        return std::count(all.begin(), all.end(), operation);
    }
    // Seconds from the fake wall clock's present to the given moment; negative once the moment has
    // passed.
    std::int64_t dueIn(std::int64_t at) { return at - wallClock->seconds(); }

    std::filesystem::path bundle;
    Brisko::testing::FeedSigner signer;
    std::mutex feedLock;
    std::optional<Brisko::SignedUpdate> feed;
    HelperScript script;
    std::unique_ptr<Morvik::testing::FakeHelper> helper;
    std::shared_ptr<UpdateSystem> updateSystem = std::make_shared<UpdateSystem>();
    std::shared_ptr<Morvik::AppUpdates> road = std::make_shared<Morvik::AppUpdates>();
    std::uint64_t idleSeconds = 0;
    bool windowVisible = false;
    int raised = 0;
    int pauses = 0;
};

// ---- the check

TEST_F(AppUpdates, CheckDueTimesBackOffAfterFailuresAndASuccessResetsThem) {
    start();
    auto& c = coordinator();
    unreachable();
    // The delay grows with the failures in a row and stays at 3600 s from the fifth on. The clock
    // does not move between the rounds because a direct check does not wait for its due time.
    for (const std::int64_t delay : {120, 300, 900, 1'800, 3'600, 3'600}) {
        EXPECT_TRUE(check());
        EXPECT_EQ(dueIn(c.nextUpdateCheck), delay);
    }
    EXPECT_EQ(c.updateCheckFailures, 6u);
    // Failed checks do not count as having checked, so the user is not told of a check that
    // brought no answer.
    EXPECT_FALSE(c.state.updateCheckedAt);

    offer();
    ASSERT_FALSE(check());
    EXPECT_EQ(c.updateCheckFailures, 0u);
    // After a success the next check is due in 21,600 s, which is six hours.
    EXPECT_EQ(dueIn(c.nextUpdateCheck), 21'600);
    ASSERT_TRUE(c.state.availableUpdate);
    EXPECT_EQ(c.state.availableUpdate->version, offered);
    EXPECT_TRUE(c.updateRelease);
    EXPECT_EQ(c.state.updateCheckedAt, wallClock->seconds());
}

TEST_F(AppUpdates, AFeedThatFailsVerificationLeavesThePreviousOfferAsItWas) {
    start();
    auto& c = coordinator();
    offer();
    ASSERT_FALSE(check());
    // Remembered to show that the failed check replaces neither the release nor the time of the
    // last good check.
    const auto release = c.updateRelease;
    const auto checkedAt = c.state.updateCheckedAt;
    // Without this step a wrongly renewed check time would equal the old one and go unnoticed.
    wallClock->advance(100s);

    Brisko::testing::FeedSigner stranger;
    {
        std::lock_guard hold(feedLock);
        feed = stranger.signedManifest(Brisko::testing::goodManifest(wallClock->seconds()));
        // Pairs the stranger's signature with the payload of the trusted signer, so the content
        // looks right and the signature has to be what fails.
        feed->payload = signer.signedManifest(Brisko::testing::goodManifest(wallClock->seconds())).payload;
    }
    EXPECT_TRUE(check());
    EXPECT_EQ(c.updateCheckFailures, 1u);
    // A failed verification backs off like an unreachable feed: 120 s after the first failure.
    EXPECT_EQ(dueIn(c.nextUpdateCheck), 120);
    EXPECT_EQ(c.updateRelease, release);
    EXPECT_EQ(c.state.updateCheckedAt, checkedAt);
    ASSERT_TRUE(c.state.availableUpdate);
}

TEST_F(AppUpdates, TheRunningReleaseIsNoOfferAndClearsAReadyStageTheFeedDropped) {
    start();
    auto& c = coordinator();
    offer();
    ASSERT_FALSE(check());
    // Set by hand to stand for a finished staging, so the test can see it go when the feed drops
    // the release.
    c.state.updateProgress = progress(UpdatePhase::ready);
    const std::string running(Brisko::UpdateTrust::version);
    // The running version is also the minimum here; being equal to the minimum does not make an
    // update required.
    offer(running, running);
    ASSERT_FALSE(check());
    EXPECT_FALSE(c.state.availableUpdate);
    EXPECT_FALSE(c.updateRelease);
    EXPECT_FALSE(c.state.updateProgress);
    EXPECT_FALSE(c.state.remoteUpdateRequired);
    // A minimum above the running release requires the update.
    offer(offered, "1.0.0");
    ASSERT_FALSE(check());
    // The flag follows the minimum alone; the same offered version did not demand anything before.
    EXPECT_TRUE(c.state.remoteUpdateRequired);
    EXPECT_TRUE(c.state.updateCheckedAt);
}

// ---- the foreground staging

TEST_F(AppUpdates, TheUpdateActionStagesPollsAndInstallsOnceReady) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    // The script leads through downloading, verifying and ready, so two status questions are
    // expected before the installation.
    script.queue("prepareUpdate", {updateReply(progress(UpdatePhase::downloading))});
    script.queue("updateStatus",
                 {updateReply(progress(UpdatePhase::verifying)), updateReply(progress(UpdatePhase::ready))});
    script.always("installUpdate", updateReply(progress(UpdatePhase::installing)));
    // The helper reads the journal when the installation reaches it.
    auto journal = std::make_shared<Lines>();
    // The event queue that the coordinator writes on disk, in the harness's home folder.
    const auto database =
        home / "Library/Application Support" / std::string(Brisko::Brand::bundleId) / "analytics-kx" / "queue.sqlite";
    script.onCommand = [journal, database](const std::string& operation) {
        if (operation != "installUpdate") return;
        // An exception is turned into a journal line: it then shows up in the failure message and
        // does not escape into the helper's handler.
        try {
            AnalyticsKX::SQLite queue(database.string());
            for (const auto& row : queue.execute("SELECT payload FROM events ORDER BY captured, rowid")) {
                auto event = json::parse(row.at(0).value_or("{}"));
                journal->push_back(event.value("event_name", "") + " " + event.value("action_id", ""));
            }
        } catch (const std::exception& error) {
            journal->push_back(error.what());
        }
    };

    const auto answer = requestJson({{"operation", "update"}});
    // The error key may be absent or null; either means success.
    EXPECT_FALSE(answer.contains("error") && !answer["error"].is_null()) << answer.dump();
    // No check ran beforehand, so the action reads the feed by itself. The leading "status" comes
    // from refresh.
    EXPECT_EQ(operations(), (Lines{"status", "prepareUpdate", "updateStatus", "updateStatus", "installUpdate"}));
    // One pause per status question, so nothing is asked in a tight loop.
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(c.state.phase, HostPhase::restarting);
    EXPECT_EQ(answer["phase"], "restarting");
    ASSERT_TRUE(c.state.updateProgress);
    EXPECT_EQ(c.state.updateProgress->phase, UpdatePhase::installing);
    // The helper was idle, so there is no connection to restore after the restart.
    EXPECT_EQ(c.preferences.resumeAfterUpdate, false);
    // The journal was read when the install command arrived, which proves that the events were on
    // disk before the restart could cut the process off.
    EXPECT_NE(std::find(journal->begin(), journal->end(), "action_started vpn.update"), journal->end())
        << ::testing::PrintToString(*journal);
    EXPECT_NE(std::find_if(journal->begin(), journal->end(),
                           [](const std::string& line) { return line.rfind("action_accepted", 0) == 0; }),
              journal->end())
        << ::testing::PrintToString(*journal);
}

TEST_F(AppUpdates, AReleaseTheHelperHoldsReadyInstallsWithoutPollingAndAStaleHelperIsSetUpFirst) {
    start();
    auto& c = coordinator();
    refresh(HelperReply::Phase::connected);
    // Marks the installed helper as outdated, which has to be settled before it is trusted with a
    // staging.
    c.state.updateRequired = true;
    offer();
    script.queue("prepareUpdate", {updateReply(progress(UpdatePhase::ready))});
    script.always("installUpdate", updateReply(progress(UpdatePhase::installing)));
    requestJson({{"operation", "update"}});
    EXPECT_EQ(updateSystem->calls, Lines{"installHelper"});
    EXPECT_FALSE(c.state.updateRequired);
    // The second "status" goes with the helper's set-up and comes before the staging; a ready
    // reply leaves out "updateStatus" and the pauses.
    EXPECT_EQ(operations(), (Lines{"status", "status", "prepareUpdate", "installUpdate"}));
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(c.state.phase, HostPhase::restarting);
    // The helper reported a connection, so it is to be restored after the update.
    EXPECT_EQ(c.preferences.resumeAfterUpdate, true);
}

TEST_F(AppUpdates, FailedStagingsReportTheirCodeAndLeaveNeitherPhaseNorPlaceholderBehind) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    // A row gives the reply to prepareUpdate, the later updateStatus replies, the expected error
    // code and the progress phase that stays visible, if there is one.
    struct Case {
        const char* name;
        HelperReply first;
        std::vector<HelperReply> later;
        const char* code;
        std::optional<UpdatePhase> shown;
    };
    // Codes the client knows, such as "updateNeedsSpace", pass through, while "busy" and unknown
    // ones become "updateFailed". Progress for 9.9.9 when 1.2.3 was asked for is "updateInvalid",
    // yet it remains shown.
    const std::vector<Case> cases{
        {"busy without progress", updateReply(std::nullopt, "busy"), {}, "updateFailed", std::nullopt},
        {"no progress at all", updateReply(std::nullopt), {}, "updateInvalid", std::nullopt},
        {"another release",
         updateReply(progress(UpdatePhase::downloading, "9.9.9")),
         {},
         "updateInvalid",
         UpdatePhase::downloading},
        {"no space",
         updateReply(progress(UpdatePhase::downloading)),
         {updateReply(progress(UpdatePhase::failed, offered, "updateNeedsSpace"))},
         "updateNeedsSpace",
         UpdatePhase::failed},
        {"an unknown code",
         updateReply(progress(UpdatePhase::downloading), "somethingNew"),
         {},
         "updateFailed",
         UpdatePhase::downloading},
        {"rolled back without a code",
         updateReply(progress(UpdatePhase::rolledBack)),
         {},
         "updateFailed",
         UpdatePhase::rolledBack},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes what the previous row left, so the progress seen afterwards belongs to this row.
        c.state.updateProgress.reset();
        script.queue("prepareUpdate", {row.first});
        script.queue("updateStatus", row.later);
        const auto answer = requestJson({{"operation", "update"}});
        EXPECT_EQ(answer["error"], row.code);
        // The action sets this phase while it works; if it stayed after a failure the app would
        // look busy for good.
        EXPECT_NE(c.state.phase, HostPhase::updating);
        EXPECT_NE(answer["phase"], "updating");
        if (row.shown) {
            ASSERT_TRUE(c.state.updateProgress);
            EXPECT_EQ(c.state.updateProgress->phase, *row.shown);
        } else {
            EXPECT_FALSE(c.state.updateProgress);
        }
    }
    // None of the failed stagings may lead on to an installation.
    EXPECT_EQ(count("installUpdate"), 0);
}

TEST_F(AppUpdates, AStagingThatNeverFinishesGivesUpAfter1200Seconds) {
    start();
    refresh();
    offer();
    script.always("prepareUpdate", updateReply(progress(UpdatePhase::downloading)));
    // The helper reports the same download forever, so the time limit alone ends the loop.
    script.always("updateStatus", updateReply(progress(UpdatePhase::downloading)));
    const auto answer = requestJson({{"operation", "update"}});
    EXPECT_EQ(answer["error"], "updateUnavailable");
    // 1200 s in 2400 rounds means one question per half second. The pauses move the fake clock, so
    // the test does not wait for real.
    EXPECT_EQ(count("updateStatus"), 2'400);
    EXPECT_EQ(pauses, 2'400);
}

TEST_F(AppUpdates, TwoFailedInstallExchangesGiveUpAndRecordTheFailure) {
    start();
    auto& c = coordinator();
    refresh();
    // Set beforehand so that the assertion below can show the failure clearing it; otherwise a
    // later start could resume for an update that did not happen.
    c.preferences.resumeAfterUpdate = true;
    script.always("installUpdate", brokenReply());
    EXPECT_FALSE(runBool([&c]() { return c.installUpdate(offered); }));
    // The first exchange breaks off and is tried once more; after the second the installation is
    // given up.
    EXPECT_EQ(count("installUpdate"), 2);
    EXPECT_FALSE(c.preferences.resumeAfterUpdate);
    EXPECT_NE(c.state.phase, HostPhase::restarting);
    const auto events = analyticsEvents();
    // Called directly, without a user action around it, the installation has to record its failure
    // itself.
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const std::string& line) {
                               return line.rfind("action_completed", 0) == 0 &&
                                      line.find("outcome=failed") != std::string::npos;
                           }),
              events.end())
        << ::testing::PrintToString(events);

    // Through the user's action the failure is the action's.
    offer();
    // The staging succeeds at once, while the standing install reply is still the broken one, so
    // the failure comes from the installation step.
    script.queue("prepareUpdate", {updateReply(progress(UpdatePhase::ready))});
    EXPECT_EQ(requestJson({{"operation", "update"}})["error"], "updateFailed");
    EXPECT_FALSE(c.preferences.resumeAfterUpdate);
}

TEST_F(AppUpdates, OutsideTheApplicationsFolderNothingIsPolledAndUpdateFails) {
    // Replaced before start, because start lays out the bundle there and passes the path to the
    // coordinator.
    bundle = temp.path() / "Downloads/VelkoVPN.app";
    start();
    auto& c = coordinator();
    refresh();
    offer();
    // Reading the feed is still allowed from this place; just staging and installing are not.
    ASSERT_FALSE(check());
    poll();
    EXPECT_EQ(requestJson({{"operation", "update"}})["error"], "installationRequired");
    // The single entry is the refresh; neither the poll nor the update action got as far as the
    // helper.
    EXPECT_EQ(operations(), Lines{"status"});
    EXPECT_FALSE(runBool([&c]() { return c.autoApplyUpdateAtStartup(UpdatePhase::ready, offered); }));
}

// ---- the poll and the background staging

TEST_F(AppUpdates, BackgroundStagingBacksOffAndASuccessResetsTheCountButNotTheDueTime) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    ASSERT_FALSE(check());
    // There is no script for updateStatus, so the polls see no progress and decide to stage; the
    // staging is then refused as busy.
    script.always("prepareUpdate", updateReply(std::nullopt, "busy"));
    // The first steps are those of the check's schedule, counted separately for the background
    // staging.
    for (const std::int64_t delay : {120, 300, 900}) {
        const auto before = count("prepareUpdate");
        poll();
        EXPECT_EQ(count("prepareUpdate"), before + 1);
        EXPECT_EQ(dueIn(c.nextBackgroundStageAt), delay);
        // One second before the due time nothing may be staged. The extra second after the poll
        // lands exactly on it, where staging is allowed again.
        wallClock->advance(std::chrono::seconds(delay - 1));
        poll();
        EXPECT_EQ(count("prepareUpdate"), before + 1) << "staged again before " << delay << " s";
        wallClock->advance(1s);
    }
    EXPECT_EQ(c.backgroundStageFailures, 3u);

    // The clock now stands at this due time. The successful staging below must leave it alone and
    // reset just the failure count.
    const auto due = c.nextBackgroundStageAt;
    script.always("prepareUpdate", updateReply(progress(UpdatePhase::downloading)));
    poll();
    EXPECT_EQ(c.backgroundStageFailures, 0u);
    EXPECT_EQ(c.nextBackgroundStageAt, due);
    ASSERT_TRUE(c.state.updateProgress);
    EXPECT_EQ(c.state.updateProgress->phase, UpdatePhase::downloading);

    // While the helper downloads, the poll only follows it.
    script.always("updateStatus", updateReply(progress(UpdatePhase::verifying)));
    // Progress is under way from here on, so a poll may ask for the status but must not start a
    // second staging.
    const auto staged = count("prepareUpdate");
    poll();
    EXPECT_EQ(count("prepareUpdate"), staged);
    EXPECT_EQ(c.state.updateProgress->phase, UpdatePhase::verifying);
}

TEST_F(AppUpdates, FinalFailuresAndAnAttemptedVersionAreNotStagedAgainInTheBackground) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    ASSERT_FALSE(check());
    // The stagings succeed, so no back-off builds up and the rows can follow one another without
    // moving the clock.
    script.always("prepareUpdate", updateReply(progress(UpdatePhase::downloading)));
    // Describes what the helper reports, which version was already tried automatically, and
    // whether the poll should stage.
    struct Case {
        std::optional<UpdateProgress> reported;
        std::optional<std::string> attempted;
        bool stages;
    };
    // Lack of space and an invalid release are final, other failures are tried again. An attempted
    // version stays barred whatever the helper says, and progress for 1.0.0 does not count for the
    // offered 1.2.3.
    const std::vector<Case> cases{
        {progress(UpdatePhase::failed, offered, "updateNeedsSpace"), std::nullopt, false},
        {progress(UpdatePhase::failed, offered, "updateInvalid"), std::nullopt, false},
        {progress(UpdatePhase::failed, offered, "updateFailed"), std::nullopt, true},
        {progress(UpdatePhase::failed, offered), std::nullopt, true},
        {progress(UpdatePhase::complete), std::nullopt, true},
        {std::nullopt, offered, false},
        {progress(UpdatePhase::failed, offered, "updateFailed"), offered, false},
        {progress(UpdatePhase::downloading, "1.0.0"), std::nullopt, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reported ? toString(row.reported->phase) : "no progress");
        c.preferences.autoUpdateAttemptedVersion = row.attempted;
        script.always("updateStatus", updateReply(row.reported));
        // Counted per row, since the earlier rows have already added their own stagings.
        const auto before = count("prepareUpdate");
        poll();
        EXPECT_EQ(count("prepareUpdate"), before + (row.stages ? 1 : 0));
    }
}

TEST_F(AppUpdates, ARollBackIsReportedOnceAndAReadyReleaseForNoOfferIsShown) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    ASSERT_FALSE(check());
    script.always("updateStatus", updateReply(progress(UpdatePhase::rolledBack)));
    poll();
    EXPECT_EQ(c.state.error, "updateRolledBack");
    // Cleared as if the user had dismissed it; the helper still reports the roll-back, and the
    // second poll must not raise the error again.
    c.state.error.reset();
    poll();
    EXPECT_FALSE(c.state.error);
    // A version that was rolled back is not staged again by the poll.
    EXPECT_EQ(count("prepareUpdate"), 0);

    // The feed offers nothing, the helper holds a release ready.
    c.state.availableUpdate.reset();
    // The offer and its release belong together, so both are taken away to leave the coordinator
    // without one.
    c.updateRelease.reset();
    script.always("updateStatus", updateReply(progress(UpdatePhase::ready, "1.1.0")));
    poll();
    ASSERT_TRUE(c.state.updateProgress);
    // The progress shown is the helper's own, with version 1.1.0, although no offer names it.
    EXPECT_EQ(c.state.updateProgress->version, "1.1.0");
    EXPECT_EQ(count("installUpdate"), 0);
}

// ---- automatic installation

TEST_F(AppUpdates, TheIdleRulesDecideTheAutomaticInstallation) {
    start();
    auto& c = coordinator();
    offer();
    ASSERT_FALSE(check());
    script.always("installUpdate", updateReply(progress(UpdatePhase::installing)));
    // A row sets the host phase, the seconds since the last input, the visible window, the open
    // settings, the recent traffic in bytes and the attempted version.
    struct Case {
        const char* name;
        HostPhase phase;
        std::uint64_t idle;
        bool window;
        bool ui;
        std::optional<std::uint64_t> interval;
        std::optional<std::string> attempted;
        bool installs;
    };
    // The limits are tested on both sides: 899 s of idling is too short and 900 s suffices;
    // 524,288 bytes of traffic are quiet enough and 524,289 are not.
    const std::vector<Case> cases{
        {"typed 899 s ago", HostPhase::disconnected, 899, false, false, std::nullopt, std::nullopt, false},
        {"idle 900 s", HostPhase::disconnected, 900, false, false, std::nullopt, std::nullopt, true},
        {"signed out", HostPhase::signedOut, 3'600, false, false, std::nullopt, std::nullopt, true},
        {"connected, 512 KiB", HostPhase::connected, 3'600, false, false, 524'288, std::nullopt, true},
        {"connected, a byte more", HostPhase::connected, 3'600, false, false, 524'289, std::nullopt, false},
        {"connected, 600 KiB", HostPhase::connected, 3'600, false, false, 614'400, std::nullopt, false},
        {"connected, no sample yet", HostPhase::connected, 3'600, false, false, std::nullopt, std::nullopt, false},
        {"a visible window", HostPhase::disconnected, 3'600, true, false, std::nullopt, std::nullopt, false},
        {"the settings open", HostPhase::disconnected, 3'600, false, true, std::nullopt, std::nullopt, false},
        {"already attempted", HostPhase::disconnected, 3'600, false, false, std::nullopt, offered, false},
        {"connecting", HostPhase::connecting, 3'600, false, false, std::nullopt, std::nullopt, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const bool connected = row.phase == HostPhase::connected;
        refresh(connected ? HelperReply::Phase::connected : HelperReply::Phase::idle);
        // Set after refresh, which may change the phase itself. It also undoes the restarting
        // phase left by a row that installed.
        c.state.phase = row.phase;
        idleSeconds = row.idle;
        windowVisible = row.window;
        c.uiVisible = row.ui;
        // Kept apart from the amount: without a sample the amount is 0, which would look like a
        // quiet connection.
        c.hasTrafficSample = row.interval.has_value();
        c.trafficDelta60s = row.interval.value_or(0);
        c.preferences.autoUpdateAttemptedVersion = row.attempted;
        // A result the user has already seen. An installation has to clear it so that the next
        // result can be reported.
        c.preferences.updateResultSeen = "rolledBack:1.0.0";
        const auto before = count("installUpdate");
        EXPECT_EQ(runBool([&c]() { return c.autoApplyUpdateWhenIdle(offered); }), row.installs);
        EXPECT_EQ(count("installUpdate"), before + (row.installs ? 1 : 0));
        if (row.installs) {
            // Noted when the installation is started, which keeps a release that fails from being
            // installed automatically again and again.
            EXPECT_EQ(c.preferences.autoUpdateAttemptedVersion, offered);
            EXPECT_EQ(c.preferences.resumeAfterUpdate, connected);
            EXPECT_FALSE(c.preferences.updateResultSeen);
            EXPECT_EQ(c.state.phase, HostPhase::restarting);
        } else {
            // A refusal must not mark the version as attempted, or it would be barred from later
            // automatic installation.
            EXPECT_EQ(c.preferences.autoUpdateAttemptedVersion, row.attempted);
        }
    }
}

TEST_F(AppUpdates, AReadyReleaseIsInstalledFromThePollWhenIdle) {
    start();
    auto& c = coordinator();
    refresh();
    offer();
    ASSERT_FALSE(check());
    c.state.phase = HostPhase::disconnected;
    // Exactly the shortest idle time that permits an installation.
    idleSeconds = 900;
    script.always("updateStatus", updateReply(progress(UpdatePhase::ready)));
    script.always("installUpdate", updateReply(progress(UpdatePhase::installing)));
    // Two earlier staging failures, which the ready report has to wipe out.
    c.backgroundStageFailures = 2;
    poll();
    EXPECT_EQ(c.backgroundStageFailures, 0u);
    EXPECT_EQ(c.preferences.updateReadyNotifiedVersion, offered);
    // A single poll goes from the ready report to the installation; prepareUpdate is missing
    // because the helper already holds the release.
    EXPECT_EQ(operations(), (Lines{"status", "updateStatus", "installUpdate"}));
    EXPECT_EQ(c.state.phase, HostPhase::restarting);
}

TEST_F(AppUpdates, AReadyReleaseAtStartUpInstallsByTheStartUpRules) {
    start();
    auto& c = coordinator();
    script.always("installUpdate", updateReply(progress(UpdatePhase::installing)));
    // The fields desired and autoConnect decide whether the connection is resumed, not whether the
    // release is installed.
    struct Case {
        const char* name;
        UpdatePhase phase;
        std::string version;
        std::optional<std::string> attempted;
        bool helperAnswers;
        bool outdatedHelper;
        bool desired;
        bool autoConnect;
        bool installs;
    };
    const std::string running(Brisko::UpdateTrust::version);
    // The idle time stays 0 in this test and the installations still happen, so start-up does not
    // ask for an idle user.
    const std::vector<Case> cases{
        {"not ready", UpdatePhase::verifying, offered, std::nullopt, true, false, true, true, false},
        {"the running release", UpdatePhase::ready, running, std::nullopt, true, false, true, true, false},
        {"already attempted", UpdatePhase::ready, offered, offered, true, false, true, true, false},
        {"a helper to update first", UpdatePhase::ready, offered, std::nullopt, true, true, true, true, false},
        {"wanted but not automatic", UpdatePhase::ready, offered, std::nullopt, true, false, true, false, true},
        {"automatic but not wanted", UpdatePhase::ready, offered, std::nullopt, true, false, false, true, true},
        {"wanted and automatic", UpdatePhase::ready, offered, std::nullopt, true, false, true, true, true},
        // Last: the helper is gone from here on.
        {"a helper that does not answer", UpdatePhase::ready, offered, std::nullopt, false, false, true, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.helperAnswers) {
            refresh();
        } else {
            // Three unanswered questions mark the helper unusable.
            helper->stop();
            for (int attempt = 0; attempt < 3; ++attempt) run([&c]() { return c.network->refresh(); });
            // Makes sure that the refusal in this row is due to the unusable helper.
            ASSERT_EQ(c.network->status(), Morvik::NetworkController::Status::invalid);
        }
        c.state.updateRequired = row.outdatedHelper;
        c.preferences.autoUpdateAttemptedVersion = row.attempted;
        c.preferences.desiredConnected = row.desired;
        c.preferences.autoConnect = row.autoConnect;
        // Emptied so that a refused row can show that it did not write a value at all, not even
        // false.
        c.preferences.resumeAfterUpdate.reset();
        c.state.phase = HostPhase::disconnected;
        const auto before = count("installUpdate");
        // Copied so that the coroutine holds values of its own and no reference into the row.
        const auto phase = row.phase;
        const auto version = row.version;
        EXPECT_EQ(runBool([&c, phase, version]() { return c.autoApplyUpdateAtStartup(phase, version); }), row.installs);
        EXPECT_EQ(count("installUpdate"), before + (row.installs ? 1 : 0));
        if (row.installs) {
            // Both wishes are needed: wanted but not automatic installs with a resume value of
            // false, and both together give true.
            EXPECT_EQ(c.preferences.resumeAfterUpdate, row.desired && row.autoConnect);
            EXPECT_EQ(c.preferences.autoUpdateAttemptedVersion, offered);
            EXPECT_EQ(c.state.phase, HostPhase::restarting);
        } else {
            EXPECT_EQ(c.preferences.autoUpdateAttemptedVersion, row.attempted);
            EXPECT_FALSE(c.preferences.resumeAfterUpdate);
        }
    }
}

TEST_F(AppUpdates, TheTrafficSampleSpansAtLeastSixtySecondsAndSurvivesACounterReset) {
    start();
    auto& c = coordinator();
    // The first sample is merely the starting point; an amount needs two readings.
    c.sampleTraffic(1'000, true);
    EXPECT_TRUE(c.trafficSampleAt);
    EXPECT_FALSE(c.hasTrafficSample);
    wallClock->advance(59s);
    c.sampleTraffic(5'000, true);
    EXPECT_FALSE(c.hasTrafficSample);
    // After 59 s the reading is dropped and the starting point stays at 1000, so the interval goes
    // on growing instead of beginning anew.
    EXPECT_EQ(c.trafficSampleBytes, 1'000u);
    wallClock->advance(1s);
    c.sampleTraffic(5'000, true);
    EXPECT_TRUE(c.hasTrafficSample);
    // At 60 s the interval is complete: 5000 - 1000 = 4000. The reading of 5000 becomes the next
    // starting point.
    EXPECT_EQ(c.trafficDelta60s, 4'000u);
    wallClock->advance(61s);
    c.sampleTraffic(300, true);
    // 300 is below the last reading of 5000, so the counter has begun again. The new value itself
    // is taken as the amount, since a subtraction would go below zero.
    EXPECT_EQ(c.trafficDelta60s, 300u);
    EXPECT_EQ(c.trafficSampleBytes, 300u);
    // Passing false forgets the sample entirely, so the next connection does not inherit traffic
    // from this one.
    c.sampleTraffic(300, false);
    EXPECT_FALSE(c.trafficSampleAt);
    EXPECT_FALSE(c.hasTrafficSample);
    EXPECT_EQ(c.trafficDelta60s, 0u);
    EXPECT_EQ(c.trafficSampleBytes, 0u);
}

// ---- notices

std::vector<json> recorded(const std::filesystem::path& path) {
    std::vector<json> all;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
}

// Another program on the same bus claims a click on the notice `id`.
void emitForeignClick(const std::string& address, std::uint32_t id) {
    // Opens a connection of its own, not the process-wide shared one, so the signal goes out under
    // a bus name different from the server's.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // No destination is given, so the signal is broadcast. Path, interface and signature match a
    // real click, and the sender is the one thing that gives it away.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    // Signals are queued for sending; without the flush the connection could be dropped before
    // this one has left.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

TEST_F(AppUpdates, NoticesAreShownOncePerVersionInTheUsersLanguage) {
    const auto record = temp.path() / "notices.jsonl";
    NotificationServer server(record, false);
    ASSERT_TRUE(server.ready);
    // Replaces the silent default before start, because start passes the road to the coordinator.
    road->notifications = std::make_shared<platform::DesktopNotifications>(server.address);
    start();
    auto& c = coordinator();
    refresh();
    c.preferences.language = "ru";
    offer();
    ASSERT_FALSE(check());
    // The repeated check, the repeated poll and the direct call further down concern a version
    // already announced and must stay silent.
    ASSERT_FALSE(check());
    script.always("updateStatus", updateReply(progress(UpdatePhase::ready)));
    poll();
    poll();
    c.notifyUpdateAvailable(offered);

    // A release already ready when the check first finds it.
    c.preferences.language = "en";
    // With the staging already complete, the check has to announce readiness and leave out the
    // notice about a download.
    c.state.updateProgress = progress(UpdatePhase::ready, "1.4.0");
    offer("1.4.0");
    ASSERT_FALSE(check());
    // Another release, in English.
    offer("1.5.0");
    // The visible progress still belongs to 1.4.0, so 1.5.0 is announced as available and not as
    // ready.
    ASSERT_FALSE(check());

    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return recorded(record).size() >= 4; }, 10s));
    // Late calls would have arrived by now.
    Morvik::testing::pumpUntil([] { return false; }, 300ms);
    const auto notices = recorded(record);
    // Four in total: 1.2.3 available, 1.2.3 ready, 1.4.0 ready and 1.5.0 available. A repeated
    // notice would make it five.
    ASSERT_EQ(notices.size(), 4u);
    // The identifier names both the kind of notice and the version.
    const auto expect = [&](const json& notice, const std::string& summary, const std::string& body,
                            const std::string& identifier) {
        EXPECT_EQ(notice["summary"], summary);
        EXPECT_EQ(notice["body"], body);
        EXPECT_EQ(notice["hints"]["x-velko-identifier"], identifier);
        EXPECT_EQ(notice["application"], "Велко VPN");
        EXPECT_EQ(notice["actions"][0], "default");
    };
    expect(notices[0], "Доступно обновление Велко VPN 1.2.3",
           "Загружается в фоне. Установится автоматически при простое или при следующем запуске.",
           "velko-update-available-1.2.3");
    expect(notices[1], "Обновление Велко VPN 1.2.3 готово",
           "Нажмите «Перезапустить и обновить» в меню приложения или дождитесь автоперезапуска.",
           "velko-update-ready-1.2.3");
    expect(notices[2], "Велко VPN 1.4.0 is ready to install",
           "Choose Restart to update in the menu, or wait for automatic restart when idle.",
           "velko-update-ready-1.4.0");
    expect(notices[3], "Велко VPN 1.5.0 is available",
           "Downloading in the background. It will install automatically when idle or on next restart.",
           "velko-update-available-1.5.0");

    // Only the server's own signal is a click.
    emitForeignClick(server.address, notices[0]["id"].get<std::uint32_t>());
    Morvik::testing::pumpUntil([] { return false; }, 300ms);
    // The server runs without its click option, so any raise could come only from the foreign
    // signal.
    EXPECT_EQ(raised, 0);
}

TEST_F(AppUpdates, AClickOnANoticeRaisesTheAppAndNoBundleMeansNoNotice) {
    const auto record = temp.path() / "notices.jsonl";
    // With this option the server answers a notice with a click of its own.
    NotificationServer server(record, true);
    ASSERT_TRUE(server.ready);
    road->notifications = std::make_shared<platform::DesktopNotifications>(server.address);
    start();
    auto& c = coordinator();
    c.notifyUpdateReady(offered);
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return raised == 1; }, 10s));

    // Without a bundle identifier nothing is posted, and the version counts.
    std::filesystem::remove(bundle / "Contents/Info.plist");
    c.notifyUpdateAvailable("2.0.0");
    // The version is noted although nothing was posted, so the same notice is not tried again at
    // each check.
    EXPECT_EQ(c.preferences.updateNotifiedVersion, "2.0.0");
    Morvik::testing::pumpUntil([] { return false; }, 300ms);
    // The one record is the ready notice from the beginning; the second call did not reach the
    // server.
    EXPECT_EQ(recorded(record).size(), 1u);
}

TEST(AppUpdateRules, TheInstalledLocationIsComparedAsStandardizedText) {
    ::setenv("VELKO_SYSTEM_ROOT", "/srv/root", 1);
    // Derived from the root set above, which does not have to exist, since the comparison works on
    // the path's text.
    const auto installed = Brisko::Brand::appPath();
    EXPECT_TRUE(Morvik::isAtInstalledLocation(installed));
    EXPECT_TRUE(Morvik::isAtInstalledLocation(installed.string() + "/"));
    // The step into x and back out is removed from the text, so the folder x does not have to
    // exist.
    EXPECT_TRUE(Morvik::isAtInstalledLocation(installed.parent_path() / "x/../VelkoVPN.app"));
    // A renamed copy in the same folder is a different place, and so is a bundle outside the
    // system root.
    EXPECT_FALSE(Morvik::isAtInstalledLocation(installed.parent_path() / "VelkoVPN 2.app"));
    EXPECT_FALSE(Morvik::isAtInstalledLocation("/Volumes/VelkoVPN/VelkoVPN.app"));
    ::unsetenv("VELKO_SYSTEM_ROOT");
}

}  // namespace
