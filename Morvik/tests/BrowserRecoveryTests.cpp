/*
 * Exercises the browser-recovery guard: first as a saved transparent proxy configuration, then as
 * a running tunnel session. Recovery points the system store at a temporary folder through
 * VELKO_SYSTEM_ROOT, so what proxy() saves is what BrowserRecovery later lists. GuardSession adds
 * an extension process whose starting status and answers a test chooses; its recorded selectors
 * then show which calls reached it, and in what order. Coroutines go through run(), which pumps
 * the main queue loop until the task has ended.
 */
#include "Morvik/BrowserRecovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "Morvik/tests/StandInProcess.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using platform::TransparentProxyConfiguration;
namespace Preferences = platform::NetworkExtensionPreferences;

// Saves straight through the preferences, past any counted store, and returns what saveProxy gives
// back so that a test can compare its identifier later. Tests rely on the listing following the
// order of these saves.
TransparentProxyConfiguration proxy(std::string provider, nlohmann::json configuration, bool enabled) {
    TransparentProxyConfiguration c;
    c.protocolConfiguration = platform::TunnelProviderProtocol{.providerBundleIdentifier = std::move(provider),
                                                               .serverAddress = "127.0.0.1",
                                                               .providerConfiguration = configuration};
    c.localizedDescription = "saved before";
    c.enabled = enabled;
    return Preferences::saveProxy(c);
}

// The loop is declared before the runtime because the runtime is built on its queue; reverse
// destruction then ends the runtime first.
struct Recovery : ::testing::Test {
    platform::testing::TempFolder root;
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    // Shared, so the save function inside a store handed to BrowserRecovery raises the same count
    // the test reads.
    std::shared_ptr<std::atomic<int>> saves = std::make_shared<std::atomic<int>>(0);

    // Has to be set before a test saves or lists anything, or those calls would not land in this
    // test's folder.
    void SetUp() override { ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1); }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    // The system store with a count around save. The count rises after the real save returns, so a
    // save that throws is not counted.
    Morvik::BrowserRecovery::Store counted() {
        auto system = Morvik::BrowserRecovery::Store::system();
        return {system.loadAll,
                [system, saves = saves](const TransparentProxyConfiguration& c) {
                    system.save(c);
                    ++*saves;
                },
                system.remove};
    }
    // Blocks until the task has ended, which is why callers may capture their locals by reference.
    // A failed ASSERT leaves this helper only; the calling test goes on to its next line.
    void run(Morvik::Task::Body body) {
        auto task = runtime.spawn(std::move(body));
        ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
        EXPECT_FALSE(task.failure());
    }
    void install(Morvik::BrowserRecovery& recovery) {
        run([&]() -> asio::awaitable<void> { co_await recovery.install(); });
    }
};

const nlohmann::json purpose = {{"purpose", "browser-recovery-v1"}};

TEST_F(Recovery, WithoutTheExtensionTheInstallSavesNothingHoweverOftenItRuns) {
    Morvik::BrowserRecovery recovery(runtime, false, counted());
    for (int i = 0; i < 3; ++i) install(recovery);
    EXPECT_EQ(saves->load(), 0);
    // Checked beside the count, which would miss a configuration written past the counted store.
    EXPECT_TRUE(Preferences::loadAllProxies().empty());
}

TEST_F(Recovery, InstallSavesOneEnabledGuardAndThenNothing) {
    Morvik::BrowserRecovery recovery(runtime, true, counted());
    install(recovery);
    install(recovery);
    // The first install saves; the second finds that guard already enabled and leaves it alone, so
    // the count stays at 1.
    EXPECT_EQ(saves->load(), 1);
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(Morvik::BrowserRecovery::isGuard(all[0]));
    EXPECT_TRUE(all[0].enabled);
    EXPECT_FALSE(all[0].onDemandEnabled);
    EXPECT_EQ(all[0].protocolConfiguration->serverAddress, "127.0.0.1");
    EXPECT_EQ(all[0].protocolConfiguration->providerConfiguration, purpose);
    EXPECT_EQ(all[0].localizedDescription, "Велко VPN");
}

TEST_F(Recovery, ADisabledGuardIsEnabledInPlaceAndLookalikesAreNotTheGuard) {
    auto disabled = proxy("com.velkovpn.desktop.guard", purpose, false);
    Morvik::BrowserRecovery recovery(runtime, true, counted());
    install(recovery);
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 1u);
    // The same identifier shows that the existing entry was enabled, not replaced by a new one.
    EXPECT_EQ(all[0].identifier, disabled.identifier);
    EXPECT_TRUE(all[0].enabled);

    // Empties the saved list, so the three entries expected below are all made after this point.
    std::filesystem::remove_all(root / "system");
    // Each differs from the guard's configuration in one respect: no purpose, another text, a
    // number in place of text, and a key in another case. A value of the wrong type has to give
    // false, not an exception.
    for (const auto& configuration :
         {nlohmann::json::object(), nlohmann::json{{"purpose", "other"}}, nlohmann::json{{"purpose", 1}},
          nlohmann::json{{"Purpose", "browser-recovery-v1"}}}) {
        TransparentProxyConfiguration lookalike;
        lookalike.protocolConfiguration = platform::TunnelProviderProtocol{
            .providerBundleIdentifier = "com.velkovpn.desktop.guard", .providerConfiguration = configuration};
        EXPECT_FALSE(Morvik::BrowserRecovery::isGuard(lookalike)) << configuration.dump();
    }
    // The right provider with the wrong purpose, then the right purpose with a provider that
    // differs in one capital letter. Both have to match for an entry to count as the guard.
    proxy("com.velkovpn.desktop.guard", {{"purpose", "other"}}, true);
    proxy("com.velkovpn.desktop.Guard", purpose, true);
    install(recovery);
    all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 3u);  // a new one beside the two that are not the guard
    // Index 2 because the two lookalikes were saved first and the list keeps that order.
    EXPECT_TRUE(Morvik::BrowserRecovery::isGuard(all[2]));
}

TEST_F(Recovery, OfTwoGuardsTheFirstListedIsUsed) {
    auto first = proxy("com.velkovpn.desktop.guard", purpose, true);
    auto second = proxy("com.velkovpn.desktop.guard", purpose, true);
    Morvik::BrowserRecovery recovery(runtime, true, counted());
    std::optional<TransparentProxyConfiguration> found;
    run([&]() -> asio::awaitable<void> { found = co_await recovery.loadGuard(); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identifier, first.identifier);
    // One call removes one guard, the same one loadGuard found; the second stays listed.
    run([&]() -> asio::awaitable<void> { co_await recovery.remove(); });
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].identifier, second.identifier);
}

// ---- the guard's tunnel session, against the extension stand-in

struct GuardSession : Recovery {
    // Declared before the extension, so it exists before a process starts and is destroyed after
    // it.
    Morvik::testing::DevelopmentTrust trust;
    std::unique_ptr<Morvik::testing::GuardExtensionProcess> extension;
    // Identifiers of the configurations a connection was asked for, in order.
    std::vector<std::string> connected;

    void SetUp() override {
        // The base goes first: it sets the folder into which the next line saves the guard.
        Recovery::SetUp();
        proxy("com.velkovpn.desktop.guard", purpose, true);
    }
    void TearDown() override {
        // The process ends while the folder setting is still in place.
        extension.reset();
        Recovery::TearDown();
    }
    void startExtension(int status, const nlohmann::json& answers = nlohmann::json::object(),
                        std::vector<std::string> extra = {}) {
        // Ends the old process before the new one is built. Assignment alone would start the
        // second while the first still ran on the same folder.
        extension.reset();
        extension = std::make_unique<Morvik::testing::GuardExtensionProcess>(root.path(), status, std::move(extra));
        extension->answer(answers);
    }
    Morvik::BrowserRecovery::Store store() {
        auto system = Morvik::BrowserRecovery::Store::system();
        // Copied out first, since the wrapper is assigned over system.connection and has to call
        // the original, not itself.
        auto connection = system.connection;
        system.connection = [this, connection](const TransparentProxyConfiguration& c) {
            connected.push_back(c.identifier);
            return connection(c);
        };
        return system;
    }
    // Hands back the session that was retired or stopped, or null when there was none to end.
    std::shared_ptr<platform::TunnelProviderSession> retire(Morvik::BrowserRecovery& recovery) {
        std::shared_ptr<platform::TunnelProviderSession> session;
        run([&]() -> asio::awaitable<void> { session = co_await recovery.retire(); });
        return session;
    }
    void start(Morvik::BrowserRecovery& recovery) {
        run([&]() -> asio::awaitable<void> { co_await recovery.start(); });
    }
};

TEST_F(GuardSession, RetireAsksAConnectedGuardAndStopsEveryOtherRunningOne) {
    struct Case {
        const char* name;
        // The number the extension starts with; the case names give its meaning, such as 3 for
        // connected and 2 for connecting.
        int status;
        nlohmann::json answers;
        bool session;
        // The full call trace. A connected guard that answers as expected gets no stop; with
        // "retiring" the trace is status, message, stop, status. A guard that is connecting or
        // reasserting is stopped without being asked.
        std::vector<std::string> selectors;
    };
    const std::vector<Case> cases = {
        {"connected, retired", 3, {}, true, {"status:", "sendProviderMessage:"}},
        {"connected, another answer",
         3,
         {{"message", {{"answer", "retiring"}}}},
         true,
         {"status:", "sendProviderMessage:", "stopTunnel:", "status:"}},
        {"connected, no answer",
         3,
         {{"message", "refused"}},
         true,
         {"status:", "sendProviderMessage:", "stopTunnel:", "status:"}},
        {"connecting", 2, {}, true, {"status:", "stopTunnel:", "status:"}},
        {"reasserting", 4, {}, true, {"status:", "stopTunnel:", "status:"}},
        {"disconnected", 1, {}, false, {"status:"}},
        {"invalid", 0, {}, false, {"status:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startExtension(c.status, c.answers);
        Morvik::BrowserRecovery recovery(runtime, true, store());
        auto session = retire(recovery);
        EXPECT_EQ(session != nullptr, c.session);
        EXPECT_EQ(extension->selectors(), c.selectors);
    }
}

TEST_F(GuardSession, ASilentGuardCostsBothWaitsAndALateRetiredIsIgnored) {
    // The message gets no answer and the stop does not complete, so both waits run to their
    // limits.
    startExtension(3, {{"message", "silent"}, {"stopMs", -1}});
    Morvik::BrowserRecovery recovery(runtime, true, store());
    const auto started = std::chrono::steady_clock::now();
    auto session = retire(recovery);
    // A lower bound for the two waits together; no upper bound, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    ASSERT_TRUE(session);
    // Handed back still stopping, for the caller to stop once more.
    EXPECT_EQ(session->status(), platform::TunnelStatus::disconnecting);

    // The right answer, but 1200 ms late: by then the wait for it is over and the stop has been
    // sent.
    startExtension(3, {{"message", {{"answer", "retired"}, {"delayMs", 1200}}}});
    session = retire(recovery);
    ASSERT_TRUE(session);
    const auto selectors = extension->selectors();
    // At least three, since the number of status reads after the stop depends on timing.
    ASSERT_GE(selectors.size(), 3u);
    EXPECT_EQ(selectors[2], "stopTunnel:");
    // The late answer arrives and changes nothing.
    loop.runUntil([] { return false; }, 1s);
    EXPECT_EQ(session->status(), platform::TunnelStatus::disconnected);
}

TEST_F(GuardSession, OfTwoGuardsTheFirstIsRetiredAndAForeignProviderIsNotAsked) {
    const auto first = Preferences::loadAllProxies().at(0);
    proxy("com.velkovpn.desktop.guard", purpose, true);
    startExtension(3);
    Morvik::BrowserRecovery recovery(runtime, true, store());
    EXPECT_TRUE(retire(recovery));
    // One entry although two guards are saved: the second was not even asked for a connection.
    EXPECT_EQ(connected, std::vector<std::string>{first.identifier});

    // A provider that does not take this app's calls reads as invalid: there
    // is nothing to retire or start.
    startExtension(1, {}, {"--caller", "com.velkovpn.desktop.cli"});
    EXPECT_FALSE(retire(recovery));
    start(recovery);
    // The extension was restarted above, so its record covers just this retire and start.
    EXPECT_TRUE(extension->calls().empty());

    // Without the extension in the bundle nothing is looked at.
    startExtension(3);
    Morvik::BrowserRecovery absent(runtime, false, store());
    EXPECT_FALSE(retire(absent));
    start(absent);
    EXPECT_TRUE(extension->calls().empty());
}

TEST_F(GuardSession, StartStartsOnlyAStoppedGuardWithTheTunnelAddresses) {
    // The guard takes 300 ms to connect, so start() has to read the status again after asking for
    // the start.
    startExtension(1, {{"connectMs", 300}});
    Morvik::BrowserRecovery recovery(runtime, true, store());
    start(recovery);
    auto calls = extension->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1]["selector"], "startTunnelWithOptions:");
    // The options arrive as JSON text inside the argument list; parsing them makes key order and
    // spacing irrelevant.
    EXPECT_EQ(nlohmann::json::parse(calls[1]["arguments"][0].get<std::string>()),
              (nlohmann::json{{"tunnelIPv4", "172.31.254.1"}, {"tunnelIPv6", "fd7e:7665:6c6b:6fff::1"}}));
    EXPECT_EQ(calls.back()["selector"], "status:");
    // Read through a fresh connection, so it shows the extension's state and not a value start()
    // kept.
    EXPECT_EQ(Morvik::BrowserRecovery::Store::system().connection(Preferences::loadAllProxies().at(0))->status(),
              platform::TunnelStatus::connected);

    // Connecting, connected and disconnecting: one status read, then no start.
    for (int status : {2, 3, 5}) {
        startExtension(status);
        start(recovery);
        EXPECT_EQ(extension->selectors(), std::vector<std::string>{"status:"}) << status;
    }

    // A refused start still waits for the guard, up to its limit.
    startExtension(1, {{"startFails", true}});
    const auto started = std::chrono::steady_clock::now();
    start(recovery);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

}  // namespace
