// The whole product on one machine, as a user meets it: the real helper as
// root under a sandbox root with the engine stand-in it spawns, the service
// stand-ins, a real keyring on the app's session bus, and the real app (its
// test hooks only add a way to click in the page) under Xvfb, signed as the
// app and running as the helper's owner. Everything runs in a network
// namespace of the test's own, so no port or address is shared.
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

TEST_F(Product, SignInConnectChangeRoutingDisconnectAndQuitFromTheTray) {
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
    ASSERT_TRUE(w.connected()) << w.diagnostics();
    // The first run's welcome window steps aside for the popover.
    w.click("welcome", "button.btn.pro");
    w.showPopover();
    w.keepScreenshot("popover-connected.png");

    json status = w.velkoStatus();
    EXPECT_EQ(status["state"].value("phase", ""), "connected") << status.dump();
    auto helper = w.helperStatus();
    EXPECT_EQ(helper.value("phase", ""), "connected") << helper.dump();
    ASSERT_TRUE(helper["status"].contains("policy")) << helper.dump();
    EXPECT_EQ(helper["status"]["policy"].value("countryRouting", false), true) << helper.dump();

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
