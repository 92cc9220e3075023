#include "Morvik/BrowserRecovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using platform::TransparentProxyConfiguration;
namespace Preferences = platform::NetworkExtensionPreferences;

TransparentProxyConfiguration proxy(std::string provider, nlohmann::json configuration, bool enabled) {
    TransparentProxyConfiguration c;
    c.protocolConfiguration = platform::TunnelProviderProtocol{.providerBundleIdentifier = std::move(provider),
                                                               .serverAddress = "127.0.0.1",
                                                               .providerConfiguration = configuration};
    c.localizedDescription = "saved before";
    c.enabled = enabled;
    return Preferences::saveProxy(c);
}

struct Recovery : ::testing::Test {
    platform::testing::TempFolder root;
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::shared_ptr<std::atomic<int>> saves = std::make_shared<std::atomic<int>>(0);

    void SetUp() override { ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1); }
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    Morvik::BrowserRecovery::Store counted() {
        auto system = Morvik::BrowserRecovery::Store::system();
        return {system.loadAll,
                [system, saves = saves](const TransparentProxyConfiguration& c) {
                    system.save(c);
                    ++*saves;
                },
                system.remove};
    }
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
    EXPECT_TRUE(Preferences::loadAllProxies().empty());
}

TEST_F(Recovery, InstallSavesOneEnabledGuardAndThenNothing) {
    Morvik::BrowserRecovery recovery(runtime, true, counted());
    install(recovery);
    install(recovery);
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
    EXPECT_EQ(all[0].identifier, disabled.identifier);
    EXPECT_TRUE(all[0].enabled);

    std::filesystem::remove_all(root / "system");
    for (const auto& configuration :
         {nlohmann::json::object(), nlohmann::json{{"purpose", "other"}}, nlohmann::json{{"purpose", 1}},
          nlohmann::json{{"Purpose", "browser-recovery-v1"}}}) {
        TransparentProxyConfiguration lookalike;
        lookalike.protocolConfiguration = platform::TunnelProviderProtocol{
            .providerBundleIdentifier = "com.velkovpn.desktop.guard", .providerConfiguration = configuration};
        EXPECT_FALSE(Morvik::BrowserRecovery::isGuard(lookalike)) << configuration.dump();
    }
    proxy("com.velkovpn.desktop.guard", {{"purpose", "other"}}, true);
    proxy("com.velkovpn.desktop.Guard", purpose, true);
    install(recovery);
    all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 3u);  // a new one beside the two that are not the guard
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
    run([&]() -> asio::awaitable<void> { co_await recovery.remove(); });
    auto all = Preferences::loadAllProxies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].identifier, second.identifier);
}

}  // namespace
