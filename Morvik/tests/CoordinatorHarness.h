/*
 * Carries a test's request from JSON text to the collected answer inside one process. `SetUp`
 * prepares the folders and gives both fakes one journal, `wire` registers the factory for the
 * coordinator, and `request` or `send` passes the text on with an `Answer` as the callback's
 * context. The main context moves when the test thread pumps it, which `request` and `run` do
 * themselves and a user of `send` has to do. The fakes note what they are asked and fail or pause
 * where a test has set their fields, so those fields are set before the call they affect.
 */
#pragma once
// A test process's coordinator behind morvik_request: a temporary HOME, the
// process's default main context iterated by the test thread, recording
// neighbours, manual clocks and a scripted helper on a real socket.
//
// `shared` is made once per process, so every test case that uses this
// harness runs in a process of its own, as CTest runs them.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AnalyticsKX/SQLite.h"
#include "Brisko/Brand.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/CoordinatorServices.h"
#include "Morvik/Morvik.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/FakeHelper.h"
#include "platform/tests/TempFolder.h"

namespace Morvik::testing {

// Iterates the default main context until `done` holds or the limit passes.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition comes before the deadline, so one that already holds succeeds even with a zero
    // limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking, so the condition and the limit are looked at
        // even when no source is ready; the 1 ms sleep stops an idle wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Where a request's callback leaves its result. The callback gets a bare pointer to it, so the
// object has to stay alive until `done`.
struct Answer {
    bool done = false;
    std::string text;
    std::thread::id thread;
    static void receive(const char* text, void* context) {
        auto* answer = static_cast<Answer*>(context);
        answer->text = text;
        answer->thread = std::this_thread::get_id();
        // Set last, so whoever sees it finds `text` and `thread` filled in.
        answer->done = true;
    }
};

// Answers the coordinator's account calls from fields the test sets. A scripted failure is raised
// after the call has been recorded, so failed attempts count too.
class FakeAccount final : public AccountConnection {
public:
    // Per attempt, in order: none succeeds; anything else is raised.
    std::deque<std::exception_ptr> connectOutcomes;
    // While set, `connectTunnel` waits after acceptance until `releaseConnect` is set or this is
    // cleared.
    bool holdConnect = false;
    bool releaseConnect = false;
    int connectCalls = 0;
    int disconnectCalls = 0;
    int clearCalls = 0;
    std::exception_ptr disconnectFailure;

    // Takes one entry of `connectOutcomes` per attempt. With {failure, nullptr} the first attempt
    // throws, the second connects, and so does the third, since an empty queue also means success.
    asio::awaitable<void> connectTunnel(AppCoordinator& coordinator, std::function<void()> accepted) override {
        ++connectCalls;
        // Called before the hold, so a test can look at a connection that is accepted but not
        // finished.
        accepted();
        while (holdConnect && !releaseConnect) co_await coordinator.runtime().sleep(std::chrono::milliseconds(5));
        std::exception_ptr outcome;
        if (!connectOutcomes.empty()) {
            outcome = connectOutcomes.front();
            // Removed before the throw, so a retry gets the next entry and not the same failure
            // again.
            connectOutcomes.pop_front();
        }
        if (outcome) std::rethrow_exception(outcome);
        // Reached only on success; a failed attempt leaves phase, error and delay as they were.
        coordinator.state.phase = HostPhase::connected;
        coordinator.state.error.reset();
        coordinator.retryDelay = 2;
    }
    asio::awaitable<void> disconnectTracked(AppCoordinator&) override {
        note("disconnect");
        ++disconnectCalls;
        if (disconnectFailure) std::rethrow_exception(disconnectFailure);
        co_return;
    }
    asio::awaitable<void> applyDevices(AppCoordinator& coordinator,
                                       std::vector<Dornick::Components::Schemas::Device> devices) override {
        note("applyDevices");
        ++applyDevicesCalls;
        // The new list replaces the old one; only id and name are carried over, and the view's
        // other members keep their defaults.
        coordinator.state.devices.clear();
        for (const auto& device : devices) {
            HostState::DeviceView view;
            view.id = device.id;
            view.name = device.name;
            coordinator.state.devices.push_back(view);
        }
        co_return;
    }
    asio::awaitable<void> enableKillSwitch(AppCoordinator& coordinator) override {
        note("enableKillSwitch");
        // Raised before the preference changes, so a failed attempt leaves the kill switch setting
        // as it was.
        if (enableFailure) std::rethrow_exception(enableFailure);
        coordinator.preferences.killSwitch = true;
        coordinator.savePreferences();
        co_return;
    }
    asio::awaitable<void> clearSession() override {
        ++clearCalls;
        co_return;
    }
    asio::awaitable<void> reopenSignIn() override { co_return; }
    // Recorded, or the real session and key chain when `realSession` is set.
    asio::awaitable<void> signOutSession(AppCoordinator& coordinator) override {
        note("signOutSession");
        if (realSession) {
            // The qualified name calls the base class's version; an unqualified call would come
            // back to this override without end.
            auto real = AccountConnection::signOutSession(coordinator);
            co_await std::move(real);
        }
    }
    asio::awaitable<void> deleteCredential(AppCoordinator& coordinator, std::string item) override {
        note("delete " + item);
        if (realSession) {
            auto real = AccountConnection::deleteCredential(coordinator, std::move(item));
            co_await std::move(real);
        }
    }

    void note(const std::string& line) {
        if (journal) journal->push_back(line);
    }

    int applyDevicesCalls = 0;
    bool realSession = false;
    std::exception_ptr enableFailure;
    std::shared_ptr<std::vector<std::string>> journal;
};

// Answers system queries with fixed values or fields. Helper, removal and update work is listed in
// `calls`, while filter, extension and login item requests go to the shared journal, where their
// order against the account's calls shows.
class FakeSystem final : public SystemIntegration {
public:
    bool bundled = false;
    std::exception_ptr filterFailure;
    std::vector<bool> filterCalls;
    int forcedRefreshes = 0;

    // Only forced refreshes count: true adds 1, false adds 0.
    void refreshStatus(bool force) override { forcedRefreshes += force ? 1 : 0; }
    ExtensionState extensionState() const override { return ExtensionState::unknown; }
    bool daemonEnabled() const override { return false; }
    bool loginItemEnabled() const override { return false; }
    bool loginItemAwaitingApproval() const override { return false; }
    bool isHelperInstalled() const override { return helperInstalled; }
    bool extensionBundled() const override { return bundled; }
    bool approvalPending() const override { return false; }
    // `filterEnabled` is not changed here, so `isFilterEnabled` goes on answering what the test
    // set. The request is recorded even when it then fails.
    asio::awaitable<void> setFilterEnabled(bool enabled) override {
        if (journal) journal->push_back(enabled ? "filter on" : "filter off");
        filterCalls.push_back(enabled);
        if (filterFailure) std::rethrow_exception(filterFailure);
        co_return;
    }
    asio::awaitable<void> requestRestart(bool) override {
        ++restartCalls;
        if (restartFailure) std::rethrow_exception(restartFailure);
        co_return;
    }

    // Set-up, removal and updates: every call counted, in order.
    std::vector<std::string> calls;
    int restartCalls = 0;
    std::exception_ptr restartFailure;
    std::exception_ptr installFailure;
    std::exception_ptr uninstallFailure;
    // Runs when the account is released, before the move to the Trash.
    std::function<void()> onRelease;
    std::exception_ptr checkFailure;
    // While set, `checkForUpdate` stays waiting, already listed in `calls`; clearing it lets the
    // check go on.
    bool holdCheck = false;
    bool outdatedHelper = false;
    // What a successful check records.
    std::optional<Brisko::SignedUpdate> checkedRelease;

    asio::awaitable<void> installHelper() override {
        calls.push_back("installHelper");
        if (installFailure) std::rethrow_exception(installFailure);
        co_return;
    }
    asio::awaitable<void> uninstallHelper() override {
        calls.push_back("uninstallHelper");
        if (uninstallFailure) std::rethrow_exception(uninstallFailure);
        co_return;
    }
    asio::awaitable<bool> helperUpdateRequired() override { co_return outdatedHelper; }
    asio::awaitable<void> removeGuard() override {
        calls.push_back("removeGuard");
        co_return;
    }
    asio::awaitable<void> releaseAccount() override {
        calls.push_back("releaseAccount");
        if (onRelease) onRelease();
        co_return;
    }
    asio::awaitable<void> checkForUpdate(AppCoordinator& coordinator) override {
        calls.push_back("checkForUpdate");
        while (holdCheck) co_await coordinator.runtime().sleep(std::chrono::milliseconds(5));
        // A failed check leaves the coordinator's earlier `updateRelease` in place.
        if (checkFailure) std::rethrow_exception(checkFailure);
        coordinator.updateRelease = checkedRelease;
    }
    asio::awaitable<void> stageUpdate(AppCoordinator& coordinator) override {
        calls.push_back("stageUpdate");
        coordinator.state.phase = HostPhase::updating;
        co_return;
    }
    asio::awaitable<bool> autoApplyUpdateAtStartup(AppCoordinator&, std::string version) override {
        calls.push_back("autoApply " + version);
        co_return installAtStartup;
    }
    asio::awaitable<void> activateExtension() override {
        if (journal) journal->push_back("activateExtension");
        if (activateFailure) std::rethrow_exception(activateFailure);
        co_return;
    }
    asio::awaitable<bool> isFilterEnabled() override { co_return filterEnabled; }
    // Does not affect `loginItemEnabled`, which answers false whatever was asked for here.
    asio::awaitable<void> setLaunchAtLogin(bool enabled) override {
        if (journal) journal->push_back(enabled ? "launchAtLogin on" : "launchAtLogin off");
        if (launchFailure) std::rethrow_exception(launchFailure);
        co_return;
    }

    bool filterEnabled = false;
    bool helperInstalled = false;
    // What the start-up's update decision answers.
    bool installAtStartup = false;
    std::exception_ptr activateFailure;
    std::exception_ptr launchFailure;
    std::shared_ptr<std::vector<std::string>> journal;
};

class CoordinatorHarness : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so it cannot meet a coordinator
        // made with another test's wiring.
        if (AppCoordinator::sharedExists()) GTEST_SKIP() << "needs a process of its own (run it as CTest does)";
        home = temp.path() / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        // Uploads never leave the machine: nothing listens on this port.
        ::setenv("VELKO_ANALYTICS_ORIGIN", "http://127.0.0.1:9", 1);
        socketPath = (temp.path() / "control.sock").string();
        // One journal for both fakes puts account and system calls in a single order.
        account->journal = journal;
        system->journal = journal;
    }

    // Builds `shared` with the harness's neighbours; `adjust` may change
    // the wiring first.
    void wire(std::function<void(AppCoordinator::Wiring&)> adjust = {}) {
        auto* self = this;
        // The fields are read when the factory runs and not when `wire` is called, so changes made
        // in between still count. `adjust` is copied in for the same later use.
        AppCoordinator::setSharedFactory([self, adjust] {
            AppCoordinator::Wiring wiring;
            wiring.queue = platform::MainQueue::main();
            wiring.home = self->home;
            wiring.network.socketPath = self->socketPath;
            wiring.network.serverUID = ::getuid();
            wiring.network.clock = self->bootClock;
            wiring.account = self->account;
            wiring.system = self->system;
            wiring.activity = self->activity;
            wiring.wallClock = self->wallClock;
            wiring.monotonicClock = self->monotonicClock;
            // Unless `runStartUp` is set, an empty coroutine takes the place of the start-up work.
            if (!self->runStartUp) wiring.startUp = [](AppCoordinator&) -> asio::awaitable<void> { co_return; };
            // Last, so that it can override whatever was set above.
            if (adjust) adjust(wiring);
            return std::make_unique<AppCoordinator>(std::move(wiring));
        });
    }

    AppCoordinator& coordinator() { return AppCoordinator::shared(); }

    // Sends a request and waits for its answer.
    std::string request(const std::string& text) {
        Answer answer;
        morvik_request(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()),
                       &Answer::receive, &answer);
        EXPECT_TRUE(pumpUntil([&] { return answer.done; })) << "no answer to " << text;
        return answer.text;
    }
    nlohmann::json requestJson(const nlohmann::json& action) {
        auto text = request(action.dump());
        // With exceptions off, bad JSON gives a discarded value, and the check below can then show
        // the text.
        auto json = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << text;
        return json;
    }
    // Sends a request whose answer is collected later.
    std::shared_ptr<Answer> send(const nlohmann::json& action) {
        // The callback holds no share in this object, only its address: the caller keeps the
        // returned pointer until `done`.
        auto answer = std::make_shared<Answer>();
        auto text = action.dump();
        morvik_request(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()),
                       &Answer::receive, answer.get());
        return answer;
    }

    // Runs a coroutine of the coordinator on the main queue to its end and
    // returns its failure.
    std::exception_ptr run(Task::Body body) {
        Task task = coordinator().runtime().spawn(std::move(body));
        EXPECT_TRUE(pumpUntil([&] { return task.ended(); }));
        return task.failure();
    }

    // The analytics events recorded so far, as "name key=value ..." lines of
    // the members that tell them apart.
    std::vector<std::string> analyticsEvents() {
        // Waits for pending events to be stored; reading the database sooner could miss the last
        // ones.
        coordinator().analytics->persisted().wait();
        const auto journal = home / "Library/Application Support" / std::string(Brisko::Brand::bundleId) /
                             "analytics-kx" / "queue.sqlite";
        std::vector<std::string> lines;
        AnalyticsKX::SQLite database(journal.string());
        // `rowid` settles the order of events with the same `captured` value.
        for (const auto& row : database.execute("SELECT payload FROM events ORDER BY captured, rowid")) {
            auto json = nlohmann::json::parse(row.at(0).value_or("{}"));
            std::string line = json.value("event_name", "");
            // The client's own session and release events.
            if (line == "session_started" || line == "release_observed") continue;
            // The order of this list fixes the order in the line, whatever the payload's: stage
            // "start" and outcome "ok" give "name stage=start outcome=ok". A listed member has to
            // be a string, or `get` throws.
            for (const char* key : {"action_id", "trigger", "stage", "outcome", "failure_category", "placement",
                                    "control_state", "screen_id", "onboarding_step"}) {
                if (json.contains(key)) line += std::string(" ") + key + "=" + json[key].get<std::string>();
            }
            lines.push_back(line);
        }
        return lines;
    }

    platform::testing::TempFolder temp;
    std::filesystem::path home;
    std::string socketPath;
    bool runStartUp = false;
    // What the recording neighbours were asked, in order.
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<platform::ProcessActivity> activity = std::make_shared<platform::ProcessActivity>();
    std::shared_ptr<platform::ManualClock> wallClock =
        std::make_shared<platform::ManualClock>(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<platform::ManualClock> monotonicClock = std::make_shared<platform::ManualClock>();
    // Separate clocks let a test move one kind of time and leave the others still; this one goes
    // to the network part.
    std::shared_ptr<platform::ManualClock> bootClock = std::make_shared<platform::ManualClock>();
};

}  // namespace Morvik::testing
