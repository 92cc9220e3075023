// The whole product on one machine, as a user meets it: the real helper as
// root under a sandbox root with the engine stand-in it spawns, the service
// stand-ins, a real keyring on the app's session bus, and the real app (its
// test hooks only add a way to click in the page) under Xvfb, signed as the
// app and running as the helper's owner. Everything runs in a network
// namespace of the test's own, so no port or address is shared.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop/app/tests/AppHarness.h"
#include "desktop/app/tests/product/ProductWorld.h"

namespace wrenfield {
namespace {

using nlohmann::json;
using testing::ProductWorld;
using namespace std::chrono_literals;

class Product : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root and the test in its own network: run as root";
        world_ = std::make_unique<ProductWorld>();
    }
    std::unique_ptr<ProductWorld> world_;
};

TEST_F(Product, SignInConnectRecoverChangeRoutingDisconnectAndQuitFromTheTray) {
    ProductWorld& w = *world_;
    w.startApp();

    // Signed out: the popover asks to sign in.
    w.showPopover();
    ASSERT_TRUE(w.pageShows("main", "Welcome to Velko")) << w.diagnostics();
    w.keepScreenshot("popover-signed-out.png");

    // The click opens the account page through the desktop's opener, whose
    // callback comes back through a second launch.
    ASSERT_TRUE(w.click("main", "[data-action=signIn]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    EXPECT_TRUE(w.openerRan()) << w.diagnostics();

    ASSERT_TRUE(w.click("main", "[data-action=connect]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is on")) << w.diagnostics();
    // The first run's welcome window steps aside for the popover, which then
    // shows the session's traffic.
    w.click("welcome", "button.btn.pro");
    ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();
    w.keepScreenshot("popover-connected.png");

    json status = w.velkoStatus();
    EXPECT_EQ(status["state"].value("phase", ""), "connected") << status.dump();
    auto helper = w.helperStatus();
    EXPECT_EQ(helper.value("phase", ""), "connected") << helper.dump();
    ASSERT_TRUE(helper["status"].contains("policy")) << helper.dump();
    EXPECT_EQ(helper["status"]["policy"].value("countryRouting", false), true) << helper.dump();

    // The engine dies: the helper starts another by itself, and the page goes
    // through connecting back to connected with no user action. The new
    // engine is slow to get ready, so the page's 2 s polls see it connecting.
    {
        const auto engines = w.enginesRunning();
        ASSERT_EQ(engines.size(), 1u);
        w.engineSwitches({{"readyAfterMs", 8000}});
        ::kill(engines.front(), SIGKILL);
        EXPECT_TRUE(w.pageShows("main", "Velko is waking up", 60s)) << w.pageText("main") << w.diagnostics();
        ASSERT_TRUE(w.connected()) << w.pageText("main") << w.diagnostics();
        w.clearEngineSwitches();
        const auto after = w.enginesRunning();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after.front(), engines.front());
        EXPECT_EQ(w.velkoStatus()["state"].value("phase", ""), "connected");
    }

    // The services stop answering: the action that needs them shows the
    // service error while the tunnel stays up; once they answer again, the
    // action goes through and the error is gone. The code sent during the
    // outage is one the service refuses, so a request it still reads once it
    // runs again changes nothing.
    {
        w.pauseServices();
        ASSERT_TRUE(w.redeemPromo("VELKO-LATER")) << w.diagnostics();
        EXPECT_TRUE(w.pageShows("main", "Couldn’t reach the Velko service", 90s))
            << w.pageText("main") << w.diagnostics();
        w.keepScreenshot("popover-service-error.png");
        EXPECT_TRUE(w.pageShows("main", "Velko is on", 1s)) << w.pageText("main");
        w.resumeServices();
        ASSERT_TRUE(w.redeemPromo("VELKO-TEST")) << w.diagnostics();
        EXPECT_TRUE(w.eventually([&] {
            const auto text = w.pageText("main");
            // A code that went through closes the field.
            return text.find("Couldn’t reach") == std::string::npos && text.find("Velko is on") != std::string::npos &&
                   text.find("Add a promo code") != std::string::npos;
        })) << w.pageText("main")
            << w.diagnostics();
    }

    // Settings, from the tray menu: split routing's country rules off, seen
    // in the policy the helper holds.
    w.openSettingsFromTray();
    w.keepScreenshot("settings-en.png");
    ASSERT_TRUE(w.click("settings", "[data-tab=routing]")) << w.diagnostics();
    ASSERT_TRUE(w.click("settings", "[data-setting=countryRouting]")) << w.diagnostics();
    EXPECT_TRUE(w.eventually([&] {
        auto now = w.helperStatus();
        return now["status"].contains("policy") && now["status"]["policy"].value("countryRouting", true) == false;
    })) << w.helperStatus().dump();
    ASSERT_TRUE(w.click("settings", "[data-tab=general]")) << w.diagnostics();
    ASSERT_TRUE(w.setLanguage("ru")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("settings", "Язык:")) << w.diagnostics();
    w.keepScreenshot("settings-ru.png");
    ASSERT_TRUE(w.setLanguage("en")) << w.diagnostics();

    w.showPopover();
    ASSERT_TRUE(w.click("main", "[data-action=disconnect]")) << w.diagnostics();
    ASSERT_TRUE(w.pageShows("main", "Velko is resting")) << w.diagnostics();
    EXPECT_EQ(w.velkoStatus()["state"].value("phase", ""), "disconnected");
    EXPECT_TRUE(w.eventually([&] { return w.enginesRunning().empty(); }));

    // Quit from the tray menu: the app and all it started end; the helper
    // stays and serves.
    w.quitFromTray();
    EXPECT_EQ(w.waitAppExit(), 0) << w.diagnostics();
    EXPECT_TRUE(w.leftBehind().empty()) << w.leftBehind().size() << " processes of the app were left";
    EXPECT_TRUE(w.helperRunning());
    EXPECT_EQ(w.helperStatus().value("phase", ""), "idle");
}

}  // namespace
}  // namespace wrenfield
