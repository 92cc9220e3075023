#include "desktop/app/Commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include "Brisko/Brand.h"
#include "desktop/app/PageScripts.h"
#include "desktop/app/Support.h"
#include "desktop/app/tests/AppHarness.h"
#include "desktop/app/tests/SlowWindowManager.h"

namespace wrenfield::commands {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::Launch;
using testing::SlowWindowManager;

// Calls a command straight through the message handler, from the bridge's
// own script world, as a script that had got there would (a page's own world
// has no handler, and pages of another origin have no bridge), and answers
// {"ok": value} or {"error": text}.
std::string call_script(const std::string& command, const json& args) {
    return "return await window.webkit.messageHandlers.velko.postMessage({command: " + json(command).dump() +
           ", args: " + args.dump() +
           "}).then(v => ({ok: v === undefined ? null : v}), e => ({error: String((e && e.message) || e)}));";
}

class CommandsTests : public ::testing::Test {
protected:
    void start(std::vector<std::string> arguments = {"--background"}, std::vector<std::string> environment = {}) {
        app_ = harness_.launch(Launch{.arguments = std::move(arguments), .environment = std::move(environment)});
        ASSERT_TRUE(harness_.wait_ready()) << harness_.diagnostics();
        ASSERT_TRUE(loaded("main", "velko://app/index.html"));
    }
    void TearDown() override {
        if (app_.pid > 0) harness_.stop(app_);
    }
    bool loaded(const std::string& label, const std::string& uri, std::size_t skipped = 0) {
        return harness_
            .wait_for_hook(
                [&](const json& l) {
                    return l.value("event", "") == "pageLoaded" && l.value("label", "") == label &&
                           l.value("uri", "") == uri;
                },
                std::chrono::seconds(120), skipped)
            .has_value();
    }
    // Loads an address into a window through one of the test build's load
    // actions and waits for that load, not an earlier one of the same address.
    bool load(const std::string& action, const std::string& label, const std::string& uri) {
        const std::size_t earlier = harness_.hooks_log().size();
        return harness_.activate(action, "(" + json(label).dump() + ", " + json(uri).dump() + ")") &&
               loaded(label, uri, earlier);
    }
    // Connected, as a completed onboarding is (the status loop's replies
    // keep it complete), with the welcome window open on its page.
    void openFinishedWelcome() {
        harness_.write_script(
            {{"default", {{"reply", {{"revision", 1}, {"phase", "connected"}, {"setupComplete", true}}}}}});
        start();
        ASSERT_TRUE(harness_.activate("test-onboarding", "(true, 'shown')"));
        EXPECT_EQ(call("main", "open_surface", {{"label", "welcome"}}), (json{{"ok", nullptr}}));
        ASSERT_TRUE(loaded("welcome", "velko://app/index.html"));
    }
    json call(const std::string& label, const std::string& command, const json& args) {
        auto result =
            harness_.eval_in_world(label, std::string(page_scripts::bridge_world), call_script(command, args));
        if (!result) return json{{"error", "no answer"}};
        return (*result)["result"];
    }
    // The app may end before its page hears the answer to quit, so the
    // answer is waited for only while the app runs.
    void quit() {
        harness_.eval_in_world("main", std::string(page_scripts::bridge_world), call_script("quit_app", json::object()),
                               std::chrono::seconds(120), &app_);
    }
    std::vector<json> host_requests(const std::string& operation) {
        std::vector<json> found;
        for (const auto& line : harness_.host_log()) {
            if (line["request"].is_object() && line["request"].value("operation", "") == operation)
                found.push_back(line);
        }
        return found;
    }

    AppHarness harness_;
    AppProcess app_;
};

TEST_F(CommandsTests, OnlyTheAppOriginPassesTheGate) {
    // Signed in, so no welcome window opens and asks for status too.
    harness_.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}}});
    start();
    const std::vector<std::pair<std::string, json>> commands = {
        {"host_request", {{"action", {{"operation", "status"}}}}},
        {"track_analytics", {{"action", {{"operation", "analyticsView"}}}}},
        {"diagnostic_ui_event", {{"event", "uiReady"}}},
        {"fit_window", {{"height", 300}}},
        {"open_surface", {{"label", "settings"}}},
        {"dismiss_onboarding", json::object()},
        {"quit_app", json::object()},
        {"save_diagnostics", {{"language", "en"}}},
        {"open_support", {{"draft", "hi"}}},
        {"open_web_page", {{"page", "changelog-en"}}},
        {"pick_app", {{"language", "en"}}},
        {"prepare_app_restart", {{"addedPaths", json::array()}}},
        {"finish_app_restart", {{"restart", false}}},
        {"agent_integration", {{"target", "cli"}, {"operation", "status"}}},
    };
    // The app's page reaches the commands only through its bridge: its own
    // world has no handler that a frame or an injected script could use.
    const std::string reach_script =
        "return {handler: Boolean(window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers.velko), bridge: typeof window.__VELKO__ === 'object'};";
    EXPECT_EQ((*harness_.eval("main", reach_script))["result"], (json{{"handler", false}, {"bridge", true}}));
    EXPECT_EQ((*harness_.eval("main", "return await window.__VELKO__.invoke('dismiss_popover', {});"))["result"],
              nullptr);
    // At the app's origin the gate passes.
    EXPECT_EQ(call("main", "host_request", {{"action", {{"operation", "status"}}}})["ok"]["phase"], "disconnected");
    // "connect" through the analytics command is refused and reaches no host.
    EXPECT_EQ(call("main", "track_analytics", {{"action", {{"operation", "connect"}}}})["error"], "forbidden");
    EXPECT_TRUE(host_requests("connect").empty());
    // A mistyped argument is the mechanism's error, not the gate's.
    EXPECT_EQ(call("main", "fit_window", {{"height", "tall"}})["error"], "invalid arguments: height");
    EXPECT_EQ(call("main", "fit_window", json::object())["error"], "invalid arguments: height");
    // Pages cannot navigate away from the app.
    harness_.eval("main", "location.href = 'velko://other/'; return true;");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ((*harness_.eval("main", "return location.href;"))["result"], "velko://app/index.html");

    // Other hosts and ports of the scheme, and the scheme's name as a
    // loopback host name, are refused; user parts and other schemes by the
    // same origin check, covered in GateTests.
    for (const std::string foreign : {"velko://other/", "velko://app:8443/", "http://velko.localhost/"}) {
        const bool served = foreign.starts_with("velko:");
        ASSERT_TRUE(load(served ? "test-load-foreign" : "test-load-html", "main", foreign)) << harness_.diagnostics();
        for (const auto& [command, args] : commands) {
            EXPECT_EQ(call("main", command, args)["error"], "forbidden") << foreign << " " << command;
        }
        // Hiding the popover is gated too.
        EXPECT_EQ(call("main", "dismiss_popover", json::object())["error"], "forbidden") << foreign;
        // The page's own world has neither the handler nor the bridge.
        EXPECT_EQ((*harness_.eval("main", reach_script))["result"], (json{{"handler", false}, {"bridge", false}}))
            << foreign;
    }
    // The page's own first status and the one above; none from the foreign
    // origin. The status loop's own requests say whether a window shows.
    auto from_pages = host_requests("status");
    std::erase_if(from_pages, [](const json& l) { return l["request"].contains("uiVisible"); });
    EXPECT_EQ(from_pages.size(), 2u);
    EXPECT_EQ(harness_.wait_exit(app_, std::chrono::milliseconds(500)), std::nullopt) << "quit_app must not pass";
}

TEST_F(CommandsTests, AppPickerCommands) {
    harness_.write_script({{"picker",
                            {{"pick", {{"reply", {{"error", "cancelled"}}}}},
                             {"prepare", {{"reply", json::object()}}},
                             {"cancel", {{"reply", json::object()}}}}}});
    start();
    EXPECT_EQ(call("main", "pick_app", {{"language", "en"}})["error"], "forbidden");
    ASSERT_TRUE(harness_.activate("test-open", "'settings'"));
    ASSERT_TRUE(loaded("settings", "velko://app/index.html"));
    EXPECT_EQ(call("settings", "pick_app", {{"language", "RU"}})["error"], "cancelled");
    EXPECT_EQ(call("settings", "prepare_app_restart", {{"addedPaths", json::array()}})["error"], "invalid_response");
    EXPECT_EQ(call("settings", "finish_app_restart", {{"restart", false}}), (json{{"ok", nullptr}}));
    std::vector<json> picker;
    for (const auto& line : harness_.host_log()) {
        if (line.value("entry", "") == "picker") picker.push_back(line.value("request", json()));
    }
    ASSERT_EQ(picker.size(), 3u);
    EXPECT_EQ(picker[0], (json{{"operation", "pick"}, {"russian", false}}));
    EXPECT_EQ(picker[1], (json{{"operation", "prepare"}, {"added", json::array()}}));
    EXPECT_EQ(picker[2], (json{{"operation", "cancel"}}));
}

TEST_F(CommandsTests, AnUninstalledReplyEndsTheAppWithoutAHostQuit) {
    // The first uninstall fails, the second succeeds.
    harness_.write_script(
        {{"replies",
          {{"uninstall",
            json::array({{{"reply", {{"revision", 2}, {"phase", "uninstalled"}, {"error", "helperMissing"}}}},
                         {{"reply", {{"revision", 3}, {"phase", "uninstalled"}}}}})}}}});
    // The app's own command-line link and PATH block, and a file of the user's.
    const auto tool = AppHarness::app_binary().parent_path() / "velko";
    const std::string block = "\n# >>> Велко VPN CLI\nexport PATH=\"$HOME/.local/bin:$PATH\"\n# <<< Велко VPN CLI\n";
    harness_.write_home_file(".zprofile", "export A=1\n" + block);
    harness_.write_home_file(".local/bin/mine", "mine");
    const auto link = harness_.home() / ".local/bin/velko";
    std::filesystem::create_symlink(tool, link);
    if (harness_.running_as_root()) {
        ASSERT_EQ(::lchown(link.c_str(), harness_.app_uid(), harness_.app_uid()), 0);
    }
    start();
    // With an error the app runs on.
    auto failed = call("main", "host_request", {{"action", {{"operation", "uninstall"}}}});
    EXPECT_EQ(failed["ok"]["error"], "helperMissing");
    EXPECT_EQ(harness_.wait_exit(app_, std::chrono::milliseconds(1000)), std::nullopt);
    // Answered, then gone with status 0.
    // The answer goes out before the exit, which may come before the page
    // has read it.
    harness_.activate("test-eval-world",
                      "('last', 'main', " + json(std::string(page_scripts::bridge_world)).dump() + ", " +
                          json(call_script("host_request", {{"action", {{"operation", "uninstall"}}}})).dump() + ")");
    EXPECT_EQ(harness_.wait_exit(app_), 0) << harness_.diagnostics();
    EXPECT_EQ(host_requests("uninstall").size(), 2u);
    EXPECT_TRUE(host_requests("quit").empty());
    // Only the successful uninstall removed what the app owned.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    std::ifstream profile(harness_.home() / ".zprofile");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(profile), {}), "export A=1\n");
    EXPECT_TRUE(std::filesystem::exists(harness_.home() / ".local/bin/mine"));
}

TEST_F(CommandsTests, AgentIntegrationReportsAndRefusesBadCallsAndForeignWindows) {
    start();
    // "status" reads everything, whatever the target says.
    for (const std::string target : {"", "anything", "cli"}) {
        json report = call("main", "agent_integration", {{"target", target}, {"operation", "status"}})["ok"];
        EXPECT_EQ(report["cliInstalled"], false) << target << report;
        EXPECT_EQ(report["executable"], (AppHarness::app_binary().parent_path() / "velko").string()) << report;
        ASSERT_EQ(report["skills"].size(), 2u) << report;
        EXPECT_EQ(report["skills"][0]["target"], "codex");
        EXPECT_EQ(report["skills"][1]["status"], "not_installed");
    }
    for (const auto& [target, operation] : std::vector<std::pair<std::string, std::string>>{
             {"claude", "Install"}, {"Claude", "install"}, {"", "remove"}, {"cli", "update"}}) {
        EXPECT_EQ(call("main", "agent_integration", {{"target", target}, {"operation", operation}})["error"],
                  "invalid_arguments")
            << target << " " << operation;
    }
    EXPECT_EQ(call("main", "agent_integration", {{"target", "claude"}})["error"], "invalid arguments: operation");
    // The tool beside the test build does not exist: no link to make.
    EXPECT_EQ(call("main", "agent_integration", {{"target", "cli"}, {"operation", "install"}})["error"],
              "cli_unavailable");

    // A window showing foreign content gets nothing done.
    ASSERT_TRUE(load("test-load-foreign", "main", "velko://other/")) << harness_.diagnostics();
    EXPECT_EQ(call("main", "agent_integration", {{"target", "claude"}, {"operation", "install"}})["error"],
              "forbidden");
    EXPECT_FALSE(std::filesystem::exists(harness_.home() / ".claude"));
    // From the app's own page the same call installs the skill.
    ASSERT_TRUE(load("test-load", "main", "velko://app/index.html")) << harness_.diagnostics();
    json report = call("main", "agent_integration", {{"target", "claude"}, {"operation", "install"}});
    EXPECT_EQ(report["ok"]["skills"][1]["status"], "installed") << report;
    EXPECT_TRUE(std::filesystem::exists(harness_.home() / ".claude/skills/velkovpn/.velko-managed.json"));
}

TEST_F(CommandsTests, ASilentHostTimesTheQuitOutOnce) {
    harness_.write_script({{"replies", {{"quit", {{"mode", "never"}}}}}});
    start();
    ::kill(app_.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(app_.pid, SIGTERM);
    quit();
    EXPECT_EQ(harness_.wait_exit(app_), 0) << harness_.diagnostics();
    EXPECT_NE(harness_.output(app_).find("quit timed out after 5s; exiting anyway\n"), std::string::npos);
    EXPECT_EQ(host_requests("quit").size(), 1u);
    std::vector<json> journal;
    for (const auto& line : harness_.hooks_log()) {
        if (line.value("event", "") == "journal") journal.push_back(line);
    }
    auto find = [&](const json& wanted) {
        return std::find_if(journal.begin(), journal.end(), [&](const json& l) {
            for (const auto& [key, value] : wanted.items()) {
                if (!l.contains(key) || l[key] != value) return false;
            }
            return true;
        });
    };
    auto ipc = find({{"kind", "ipcFinished"}, {"operation", "quit"}, {"outcome", "failed"}});
    auto finished = find({{"kind", "operationFinished"}, {"stage", "timeout"}});
    ASSERT_NE(ipc, journal.end());
    ASSERT_NE(finished, journal.end());
    EXPECT_LT(ipc, finished);
}

TEST_F(CommandsTests, TheHostsAnswerToQuitIsTheLastStateShown) {
    harness_.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "connected"}, {"setupComplete", true}}}}},
         {"replies", {{"quit", {{"reply", {{"revision", 2}, {"phase", "disconnected"}, {"setupComplete", true}}}}}}}});
    start();
    quit();
    EXPECT_EQ(harness_.wait_exit(app_), 0) << harness_.diagnostics();
    std::vector<std::string> phases;
    for (const auto& line : harness_.journal()) {
        if (line.value("event", "") == "stateChanged") phases.push_back(line.value("phase", ""));
    }
    // Only the answer to quit says "disconnected"; every reply is observed,
    // so a status answer still in flight at the quit may come after it.
    EXPECT_NE(std::find(phases.begin(), phases.end(), "disconnected"), phases.end()) << harness_.diagnostics();
}

TEST_F(CommandsTests, ACompleteWelcomeWindowIsFramelessAnd340Wide) {
    ASSERT_NO_FATAL_FAILURE(openFinishedWelcome());
    EXPECT_EQ(call("welcome", "fit_window", {{"height", 400}}), (json{{"ok", nullptr}}));
    // The page fits itself too, so the height is whichever fit came last.
    auto geometry = harness_.geometry();
    ASSERT_TRUE(geometry);
    EXPECT_EQ((*geometry)["welcome"]["width"], 340) << geometry->dump();
    // Every window carries the app's own 512 px icon.
    EXPECT_EQ((*geometry)["welcome"]["iconWidth"], 512) << geometry->dump();
    EXPECT_EQ((*geometry)["main"]["iconWidth"], 512) << geometry->dump();
    EXPECT_EQ((*geometry)["welcome"]["decorated"], false);
    EXPECT_EQ((*geometry)["welcome"]["visible"], true);
    // Nor does it draw the window buttons over the card.
    EXPECT_EQ((*geometry)["welcome"]["titleBarButtons"], json::array()) << geometry->dump();
    // A fit with a height that is not finite is refused.
    EXPECT_EQ((*harness_.eval("welcome",
                              "return await window.__VELKO__.invoke('fit_window', {height: 1e999}).then(() => "
                              "'passed', e => String(e.message || e));"))["result"],
              "invalid arguments: height");
}

// Each see-through surface drawn opaque is as tall as what it shows: the
// finished card (after a welcome window of another height) and the
// signed-out popover (built at its taller default). The window the X server
// has is the page's view, the page measured with nothing stretched is that
// tall, and the bottom rows on the screen hold the surface's last line, not
// an empty band.
constexpr const char* natural_height = R"(
    const surface = document.querySelector(%s);
    if (!surface || document.fonts.status !== 'loaded') return null;
    surface.style.minHeight = '0px';
    const height = Math.ceil(document.getElementById('app').getBoundingClientRect().height);
    surface.style.minHeight = '';
    return {natural: height, view: window.innerHeight};)";
json fitted(AppHarness& harness, const std::string& label, const std::string& selector, bool mapped = true) {
    std::string body = natural_height;
    body.replace(body.find("%s"), 2, json(selector).dump());
    json last;
    for (int i = 0; i < 300; ++i) {
        auto answer = harness.eval(label, body, std::chrono::seconds(20));
        auto all = harness.geometry();
        if (answer && (*answer)["result"].is_object() && all) {
            last = (*answer)["result"];
            last["window"] = (*all)[label];
            const int view = last["view"];
            // A hidden window's view keeps its last size: only the window's
            // is read then.
            const int height = last["window"].value("height", 0);
            if (mapped ? view == last["natural"].get<int>() && view == height && last["window"].value("mapped", false)
                       : height == last["natural"].get<int>())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}
// The share of the bottom rows of a window, on the screen, that are not
// its background: its last line of text and controls.
double inked_bottom_now(AppHarness& harness, const json& window, int rows) {
    const auto picture = harness.work() / "bottom.png";
    if (!harness.screenshot(picture)) return 0.0;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (screen == nullptr) return 0.0;
    const int x0 = window["screenX"];
    const int y0 = window["screenY"];
    const int width = window["width"];
    const int height = window["height"];
    auto pixel = [&](int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(screen) + (y0 + y) * gdk_pixbuf_get_rowstride(screen) +
                          (x0 + x) * gdk_pixbuf_get_n_channels(screen);
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const auto background = pixel(1, height - 1);
    int inked_rows = 0;
    for (int y = height - rows; y < height; ++y) {
        bool inked = false;
        for (int x = 0; x < width && !inked; ++x) inked = pixel(x, y) != background;
        if (inked) ++inked_rows;
    }
    g_object_unref(screen);
    return static_cast<double>(inked_rows) / rows;
}
// The same for a window by its label, once its last frame is drawn where it
// now is: its page draws the size it took a little after taking it.
double inked_bottom(AppHarness& harness, const std::string& label, int rows) {
    double inked = 0;
    for (int i = 0; i < 100 && inked <= 0.2; ++i) {
        // Where the window is now: a window re-centred after its fit moved.
        auto all = harness.geometry();
        if (all && (*all)[label].is_object()) inked = inked_bottom_now(harness, (*all)[label], rows);
        if (inked <= 0.2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return inked;
}

class FittedSurfaces : public CommandsTests {};

TEST_F(FittedSurfaces, TheFinishedCardIsAsTallAsWhatItShows) {
    ASSERT_NO_FATAL_FAILURE(openFinishedWelcome());
    const json card = fitted(harness_, "welcome", ".complete-card");
    ASSERT_TRUE(card.is_object()) << harness_.diagnostics();
    EXPECT_EQ(card["view"], card["natural"]) << card.dump();
    EXPECT_EQ(card["window"]["height"], card["view"]) << card.dump();
    EXPECT_LT(card["view"].get<int>(), 560) << card.dump();
    EXPECT_GT(inked_bottom(harness_, "welcome", 60), 0.2) << card.dump();
}

// Starts the signed-out app in the background and waits until its page has
// fitted the hidden popover; the hidden popover's fit.
void fit_hidden_popover(AppHarness& harness, AppProcess& app, json& hidden, std::vector<std::string> environment = {}) {
    harness.write_script({{"default", {{"reply", {{"revision", 1}, {"phase", "signedOut"}, {"language", "en"}}}}}});
    app = harness.launch(Launch{.arguments = {"--background"}, .environment = std::move(environment)});
    ASSERT_TRUE(harness.wait_ready()) << harness.diagnostics();
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) {
        return l.value("event", "") == "pageLoaded" && l.value("label", "") == "main";
    })) << harness.diagnostics();
    ASSERT_TRUE(harness.activate("test-onboarding", "(false, 'dismissed')"));
    hidden = fitted(harness, "main", ".pop", false);
    ASSERT_EQ(hidden["window"]["height"], hidden["natural"]) << hidden.dump() << harness.diagnostics();
}

// The maps the window manager saw of windows as wide as the popover: the
// welcome window can come up meanwhile too.
std::vector<SlowWindowManager::Map> popover_maps(const SlowWindowManager& manager, const json& popover) {
    std::vector<SlowWindowManager::Map> maps;
    for (const auto& map : manager.maps())
        if (map.width == popover["window"]["width"].get<int>()) maps.push_back(map);
    return maps;
}

// The same once there are more than `known`: the manager hears of a map
// after the app's own record of it.
std::vector<SlowWindowManager::Map> wait_popover_maps(const SlowWindowManager& manager, const json& popover,
                                                      std::size_t known) {
    auto maps = popover_maps(manager, popover);
    for (int i = 0; i < 600 && maps.size() <= known; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        maps = popover_maps(manager, popover);
    }
    return maps;
}

// Clicks the tray item, as the tray's host reports a click near the
// screen's top-right corner.
bool click_tray(AppHarness& harness) { return harness.activate("test-toggle", "(1200, 0, uint32 24, uint32 24)"); }

// The popover's map recorded after the hooks log's first `skipped` lines.
std::optional<json> wait_popover_map(AppHarness& harness, std::size_t skipped) {
    return harness.wait_for_hook(
        [](const json& l) {
            return l.value("event", "") == "window" && l.value("label", "") == "main" && l.value("name", "") == "map";
        },
        std::chrono::seconds(120), skipped);
}

// Clicks the tray item and waits for the popover's map; the map's record.
std::optional<json> toggle_until_mapped(AppHarness& harness) {
    const std::size_t before = harness.hooks_log().size();
    if (!click_tray(harness)) return std::nullopt;
    return wait_popover_map(harness, before);
}

// The signed-out app beside the tests' slow window manager, once its page
// has fitted the hidden popover; the manager holds its answers from then on.
struct HeldPopover {
    AppHarness harness;
    SlowWindowManager manager{harness.display()};
    AppProcess app;
    json hidden;
    std::size_t maps_before = 0;  // the popover's maps until then

    std::vector<SlowWindowManager::Map> maps() const { return popover_maps(manager, hidden); }
};
void hold_popover(HeldPopover& held, std::vector<std::string> environment = {}) {
    ASSERT_NO_FATAL_FAILURE(fit_hidden_popover(held.harness, held.app, held.hidden, std::move(environment)));
    held.maps_before = held.maps().size();
    held.manager.hold_answers(true);
}

TEST(FittedSurfacesUnderAWindowManager, TheSignedOutPopoverIsAsTallAsWhatItShows) {
    AppHarness harness({.window_manager = true});
    AppProcess app;
    json hidden;
    // Its page fits it while it is still hidden.
    ASSERT_NO_FATAL_FAILURE(fit_hidden_popover(harness, app, hidden));
    // Shown as the tray item shows it; it hides again once the harness's
    // window takes the focus, so what is read is the size the X server has
    // for it as it is mapped.
    const auto mapped = toggle_until_mapped(harness);
    ASSERT_TRUE(mapped) << harness.diagnostics();
    const json popover = fitted(harness, "main", ".pop", false);
    ASSERT_TRUE(popover.is_object()) << harness.diagnostics();
    EXPECT_EQ((*mapped)["serverSize"]["height"], popover["natural"]) << mapped->dump() << popover.dump();
    EXPECT_EQ(popover["window"]["height"], popover["natural"]) << popover.dump();
    EXPECT_LT(popover["natural"].get<int>(), 440) << popover.dump();
    harness.stop(app);
}

// A window manager busy elsewhere answers the resize sent just before the
// map only after it has taken the window in: the popover waits for the X
// server's answer and is mapped at its fitted height, not at the 440 it
// was built with. The wait is lengthened so that a loaded machine cannot
// outlast it.
TEST(FittedSurfacesUnderAWindowManager, SlowToAnswerResizesTheSignedOutPopoverIsMappedAtItsFittedHeight) {
    HeldPopover p;
    ASSERT_NO_FATAL_FAILURE(hold_popover(p, {"VELKO_TEST_POPOVER_SIZE_WAIT_MS=60000"}));
    const std::size_t before = p.harness.hooks_log().size();
    ASSERT_TRUE(click_tray(p.harness));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p.maps().size(), p.maps_before) << "mapped before the window manager answered its resize";
    p.manager.hold_answers(false);
    const auto mapped = wait_popover_map(p.harness, before);
    ASSERT_TRUE(mapped) << p.harness.diagnostics();
    const auto maps = wait_popover_maps(p.manager, p.hidden, p.maps_before);
    ASSERT_GT(maps.size(), p.maps_before);
    EXPECT_EQ(maps[p.maps_before].height, p.hidden["natural"].get<int>()) << p.hidden.dump();
    EXPECT_EQ((*mapped)["serverSize"]["height"], p.hidden["natural"]) << mapped->dump() << p.hidden.dump();
    p.harness.stop(p.app);
}

// One that never answers still gets the popover, once the wait is over.
TEST(FittedSurfacesUnderAWindowManager, OneThatNeverAnswersTheResizeStillGetsThePopoverShown) {
    HeldPopover p;
    ASSERT_NO_FATAL_FAILURE(hold_popover(p));
    ASSERT_TRUE(toggle_until_mapped(p.harness)) << p.harness.diagnostics();
    EXPECT_GT(wait_popover_maps(p.manager, p.hidden, p.maps_before).size(), p.maps_before);
    p.harness.stop(p.app);
}

// A second click on the tray item while the popover still waits for its
// size takes the first one back, as it does while the popover is built.
TEST(FittedSurfacesUnderAWindowManager, ASecondClickWhileThePopoverWaitsForItsSizeKeepsItHidden) {
    HeldPopover p;
    ASSERT_NO_FATAL_FAILURE(hold_popover(p, {"VELKO_TEST_POPOVER_SIZE_WAIT_MS=60000"}));
    ASSERT_TRUE(click_tray(p.harness));
    ASSERT_TRUE(click_tray(p.harness));
    p.manager.hold_answers(false);
    // Past the resize's answer and the app's handling of it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(p.maps().size(), p.maps_before);
    EXPECT_EQ((*p.harness.windows())["main"]["visible"], false);
    p.harness.stop(p.app);
}

// The harness's display has no compositor: the finished welcome card and
// the popover, see-through windows, are drawn opaque on the page's own
// background, with square corners, where without transparency every clear
// pixel would show black.
TEST_F(CommandsTests, WithoutACompositorTheCardAndThePopoverAreOpaqueToTheirCorners) {
    ASSERT_NO_FATAL_FAILURE(openFinishedWelcome());
    EXPECT_EQ(harness_.eval_until("welcome", "return document.querySelector('.complete-card') !== null;", true), true);
    for (const std::string label : {"welcome", "main"}) {
        if (label == "main") {
            ASSERT_TRUE(harness_.activate("test-onboarding", "(false, 'dismissed')"));
            ASSERT_TRUE(harness_.activate("test-present", "uint32 1"));
            ASSERT_TRUE(harness_.wait_for_hook([](const json& l) { return l.value("event", "") == "presented"; }));
        }
        json window = json::object();
        for (int i = 0; i < 100 && !window.value("mapped", false); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (auto all = harness_.geometry(); all && (*all)[label].is_object()) window = (*all)[label];
        }
        ASSERT_TRUE(window.value("mapped", false)) << label << " " << window.dump();
        const auto picture = harness_.work() / (label + ".png");
        GdkPixbuf* screen = nullptr;
        int x0 = 0;
        int y0 = 0;
        int width = 0;
        int height = 0;
        auto pixel = [&](int x, int y) {
            const guchar* p = gdk_pixbuf_get_pixels(screen) + (y0 + y) * gdk_pixbuf_get_rowstride(screen) +
                              (x0 + x) * gdk_pixbuf_get_n_channels(screen);
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        // Its first frames take their time on a loaded machine: looked at
        // until its corner is drawn, for up to half a minute. The card is
        // centred again by each fit that changes its size, which can come
        // after it is mapped, so its place is read at each look.
        for (int i = 0; i < 60; ++i) {
            if (screen != nullptr) g_object_unref(screen);
            if (auto all = harness_.geometry(); all && (*all)[label].is_object()) window = (*all)[label];
            x0 = window["screenX"];
            y0 = window["screenY"];
            width = window["width"];
            height = window["height"];
            ASSERT_TRUE(harness_.screenshot(picture));
            screen = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
            ASSERT_NE(screen, nullptr);
            if (pixel(1, 1) != std::array<int, 3>{0, 0, 0}) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // Each corner, 12 pixels square, is the page's own background, the
        // same at all four: no clear pixel shows black and no corner is
        // rounded off.
        const auto background = pixel(1, 1);
        EXPECT_NE(background, (std::array<int, 3>{0, 0, 0})) << label;
        int differing = 0;
        for (const auto& [cx, cy] : {std::pair{0, 0}, std::pair{width - 12, 0}, std::pair{0, height - 12},
                                     std::pair{width - 12, height - 12}}) {
            for (int y = cy; y < cy + 12; ++y) {
                for (int x = cx; x < cx + 12; ++x) {
                    if (pixel(x, y) != background) ++differing;
                }
            }
        }
        EXPECT_EQ(differing, 0) << label << " " << window.dump();
        g_object_unref(screen);
    }
}

TEST_F(CommandsTests, RequestsInOneTurnDestroyTheFinishedWelcomeWindowOnce) {
    ASSERT_NO_FATAL_FAILURE(openFinishedWelcome());
    // Each present finishes the onboarding and asks for the window's end
    // before any of those requests has run.
    ASSERT_TRUE(harness_.activate("test-onboarding", "(true, 'shown')"));
    ASSERT_TRUE(harness_.activate("test-present", "uint32 4"));
    ASSERT_TRUE(harness_.wait_for_hook([](const json& l) { return l.value("event", "") == "presented"; }));
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {
        auto all = harness_.windows();
        closed = all && !all->contains("welcome");
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << harness_.diagnostics();
    // The app lives on and the toolkit saw no freed window.
    EXPECT_EQ(call("main", "host_request", {{"action", {{"operation", "status"}}}})["ok"]["phase"], "connected");
    EXPECT_EQ(harness_.output(app_).find("CRITICAL"), std::string::npos) << harness_.output(app_);
}

TEST_F(CommandsTests, OpenerHandsAddressesToTheDesktopHandler) {
    // A recording handler for https, the chat's scheme, found through the
    // XDG folders of the temporary home.
    const auto opened = harness_.work() / "run" / "opened.log";
    // It also records whether the app's settings for its web processes and
    // its own renderer reached it: a program started for the user runs as
    // the user set it up.
    const auto environment = harness_.work() / "run" / "opened-environment.log";
    harness_.write_home_file(
        "recorder.sh",
        "#!/bin/sh\necho \"${JSC_numberOfGCMarkers-unset} ${WEBKIT_DISABLE_DMABUF_RENDERER-unset}\" >> " +
            environment.string() + "\necho \"$1\" >> " + opened.string() + "\n",
        0755);
    harness_.write_home_file(
        ".local/share/applications/velko-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (harness_.home() / "recorder.sh").string() +
            " %u\nMimeType=x-scheme-handler/https;\n");
    harness_.write_home_file(".config/mimeapps.list",
                             "[Default Applications]\nx-scheme-handler/https=velko-recorder.desktop\n");
    // The user's renderer setting, which the app overrides for itself.
    start({"--background"}, {"WEBKIT_DISABLE_DMABUF_RENDERER=0"});
    EXPECT_EQ(call("main", "open_support", {{"draft", "  hi there  "}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "open_support", {{"draft", std::string(1501, ' ')}})["error"], "message_too_long");
    EXPECT_EQ(call("main", "open_web_page", {{"page", "Changelog-ru"}})["error"], "invalid_page");
    EXPECT_EQ(call("main", "open_web_page", {{"page", "changelog-en"}}), (json{{"ok", nullptr}}));
    std::vector<std::string> lines;
    for (int i = 0; i < 600 && lines.size() < 2; ++i) {
        lines.clear();
        std::ifstream in(opened);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(lines.size(), 2u) << harness_.diagnostics();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], support::support_chat_address() + "?text=++hi+there++");
    EXPECT_EQ(lines[1], Brisko::Brand::websiteOrigin() + "/en/changelog/?utm_source=desktop_app");
    std::vector<std::string> seen;
    std::ifstream recorded(environment);
    for (std::string line; std::getline(recorded, line);) seen.push_back(line);
    EXPECT_EQ(seen, (std::vector<std::string>{"unset 0", "unset 0"}));
}

TEST_F(CommandsTests, NoHandlerIsOpenFailed) {
    harness_.write_home_file(".config/mimeapps.list", "[Default Applications]\n");
    start({"--background"});
    // Without any handler for the chat's https address the launch fails.
    auto answer = call("main", "open_support", {{"draft", "hi"}});
    if (answer.contains("ok")) GTEST_SKIP() << "this machine has a system-wide https handler";
    EXPECT_EQ(answer["error"], "open_failed");
}

TEST_F(CommandsTests, ASilentPageIsRevealedByTheFallback) {
    // The fallback fires long before the page, which loads in the running
    // web process, could fit its window: to the window it is a silent page.
    app_ = harness_.launch(Launch{.arguments = {"--background"}, .environment = {"VELKO_TEST_REVEAL_DELAY_MS=1"}});
    ASSERT_TRUE(harness_.wait_ready()) << harness_.diagnostics();
    ASSERT_TRUE(loaded("main", "velko://app/index.html"));
    EXPECT_EQ(call("main", "open_surface", {{"label", "settings"}}), (json{{"ok", nullptr}}));
    const auto mapped = harness_.wait_for_hook([](const json& line) {
        return line.value("event", "") == "window" && line.value("label", "") == "settings" &&
               line.value("name", "") == "map";
    });
    ASSERT_TRUE(mapped) << harness_.diagnostics();
    // Centred on the 1440 x 900 screen at its definition's size (a framed
    // window's own border may shift it by a few pixels).
    const json settings = (*mapped)["geometry"];
    EXPECT_NEAR(settings["x"].get<double>(), (1440 - 720) / 2, 16) << settings.dump();
    EXPECT_NEAR(settings["y"].get<double>(), (900 - 420) / 2, 16) << settings.dump();
}

}  // namespace
}  // namespace wrenfield::commands
