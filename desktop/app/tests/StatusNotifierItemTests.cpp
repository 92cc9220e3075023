/*
 * Runs the app as a real process next to a tray host tool on the session bus and checks the tray
 * item from outside. The tool appends what it sees of the item and its menu to sni.jsonl, and the
 * tests reread that log until a line matches. Actions go the other way, as bus calls to the tool
 * or straight to the item, and their effects are read from window states, the hooks log or the
 * requests that the scripted backend recorded. Two things are called host here: host_ is the tray
 * tool, while host_requests() counts what reached the backend.
 */
#include "desktop/app/StatusNotifierItem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/app/tests/AppHarness.h"

namespace wrenfield::tray {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::Launch;
using namespace std::chrono_literals;

// The backend's default answer, a settled state in English; the first test's expected menu texts,
// such as "Not connected" and "Connect", follow from it.
const json disconnected = {
    {"revision", 1}, {"phase", "disconnected"}, {"language", "en"},         {"setupComplete", true},
    {"busy", false}, {"helperInstalled", true}, {"showTrafficSpeed", false}};

class StatusNotifierItemTests : public ::testing::Test {
protected:
    void SetUp() override { harness_.write_script({{"default", {{"reply", disconnected}}}}); }
    // Stops only what has a pid, since a failed assertion can end a test before both processes are
    // up.
    void TearDown() override {
        if (app_.pid > 0) harness_.stop(app_);
        if (host_.pid > 0) harness_.stop(host_);
    }

    void start_host() {
        host_ = harness_.start_tool({WRENFIELD_SNIHOST, (harness_.work() / "sni.jsonl").string()}, "snihost");
        // Waits for the tool to report "owned", so that later calls through host() find it on the
        // bus.
        ASSERT_TRUE(wait_sni([](const json& l) { return l["event"] == "owned"; })) << harness_.diagnostics();
    }
    void start_app(std::vector<std::string> arguments = {"--background"}) {
        app_ = harness_.launch(Launch{.arguments = std::move(arguments)});
        ASSERT_TRUE(harness_.wait_ready()) << harness_.diagnostics();
    }
    // Reads the whole log afresh on each call. A line the tool is still writing does not parse and
    // is left out, to be picked up by a later read; a log that does not exist yet gives an empty
    // list.
    std::vector<json> sni_log() {
        std::vector<json> lines;
        std::ifstream in(harness_.work() / "sni.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto parsed = json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) lines.push_back(parsed);
        }
        return lines;
    }
    // Returns the first match in log order, so an event from earlier in the test satisfies it at
    // once. To prove that something new happened, match on content that could not have been logged
    // before.
    std::optional<json> wait_sni(const std::function<bool(const json&)>& match, std::chrono::seconds deadline = 120s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& line : sni_log()) {
                if (match(line)) return line;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    // The host's view of the menu once an entry reads `label`.
    std::optional<json> wait_menu_label(int id, const std::string& label) {
        return wait_sni([&](const json& l) {
            if (l["event"] != "menu") return false;
            for (const auto& item : l["items"]) {
                // A separator has no label, so the lookup falls back to an empty string instead of
                // throwing.
                if (item["id"] == id && item.value("label", "") == label) return true;
            }
            return false;
        });
    }
    // The tool's own object is reached under the watcher's bus name. True means that the call
    // exited with 0, not that the app has already acted on it, so callers wait for the effect
    // separately.
    bool host(const std::string& method, const std::vector<std::string>& args = {}) {
        std::vector<std::string> call = {"--dest",   "org.kde.StatusNotifierWatcher",      "--object-path", "/SniHost",
                                         "--method", "com.velkovpn.test.SniHost." + method};
        call.insert(call.end(), args.begin(), args.end());
        return harness_.bus_call(call) == 0;
    }
    // Empty when no window report came or it lacks "main", which is kept apart from a window that
    // is known to be hidden.
    std::optional<bool> main_visible() {
        auto windows = harness_.windows();
        if (!windows || !windows->contains("main")) return std::nullopt;
        return (*windows)["main"]["visible"].get<bool>();
    }
    bool wait_main_visible(bool visible) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            // An empty optional equals neither true nor false, so a missing report keeps the wait
            // going instead of passing for hidden.
            if (main_visible() == visible) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::size_t host_requests(const std::string& operation) {
        std::size_t n = 0;
        for (const auto& line : harness_.host_log()) {
            // A logged request need not be an object, and reading a named value from anything else
            // would throw.
            if (line["request"].is_object() && line["request"].value("operation", "") == operation) ++n;
        }
        return n;
    }
    bool registered() {
        return wait_sni([](const json& l) { return l["event"] == "registered"; }).has_value();
    }

    AppHarness harness_;
    AppProcess app_;
    AppProcess host_;
};

// Runs the same checks with the watcher up before the app and after it, since the item has to
// register in both cases.
TEST_F(StatusNotifierItemTests, TheItemRegistersWhicheverStartsFirst) {
    for (bool watcher_first : {true, false}) {
        harness_.write_script({{"default", {{"reply", disconnected}}}});
        if (watcher_first) start_host();
        start_app();
        if (!watcher_first) start_host();
        auto registration = wait_sni([](const json& l) { return l["event"] == "registered"; });
        ASSERT_TRUE(registration) << harness_.diagnostics();
        // Registered under the app's own unique connection name.
        const std::string name = (*registration)["busName"];
        // Unique bus names begin with a colon; rfind with position 0 looks only at the start of
        // the string.
        EXPECT_EQ(name.rfind(':', 0), 0u) << name;
        std::string owner;
        ASSERT_EQ(harness_.bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                     "--method", "org.freedesktop.DBus.GetNameOwner", "com.velkovpn.desktop"},
                                    &owner),
                  0);
        // The name is searched with its quotes, so that an owner like ':1.42' does not pass for
        // ':1.4'.
        EXPECT_NE(owner.find("'" + name + "'"), std::string::npos) << owner;

        auto item = wait_sni([](const json& l) { return l["event"] == "item"; });
        ASSERT_TRUE(item);
        const json& p = (*item)["properties"];
        EXPECT_EQ(p["Id"], "com.velkovpn.desktop");
        EXPECT_EQ(p["Menu"], "/MenuBar");
        EXPECT_EQ(p["ItemIsMenu"], false);
        // The size follows from four bytes a pixel: 36 × 36 × 4 = 5184.
        EXPECT_EQ(p["IconPixmap"], json::parse(R"([{"width":36,"height":36,"bytes":5184}])"));
        EXPECT_EQ(p["IconName"].get<std::string>().rfind("velko-tray-", 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(p["IconThemePath"].get<std::string>()) /
                                            (p["IconName"].get<std::string>() + ".png")))
            << p;
        // The first status reply shows in the menu and tooltip.
        ASSERT_TRUE(wait_menu_label(1, "Not connected")) << harness_.diagnostics();
        auto menu = wait_menu_label(1, "Not connected");
        std::vector<json> expected = {
            {{"id", 1}, {"label", "Not connected"}, {"enabled", false}},
            {{"id", 2}, {"label", "Connect"}, {"enabled", true}},
            {{"id", 3}, {"label", "Check for updates"}, {"enabled", true}},
            {{"id", 4}, {"type", "separator"}},
            {{"id", 5}, {"label", "Open Велко VPN"}, {"enabled", true}},
            {{"id", 6}, {"label", "Settings…"}, {"enabled", true}},
            {{"id", 7}, {"type", "separator"}},
            {{"id", 8}, {"label", "Quit Велко VPN"}, {"enabled", true}},
        };
        // Compares the whole array, so a changed order, an extra entry or an extra key in an entry
        // fails too.
        EXPECT_EQ((*menu)["items"], json(expected));
        EXPECT_TRUE(wait_sni([](const json& l) {
            return l["event"] == "item" && l["properties"]["ToolTip"]["title"] == "Велко VPN — Not connected";
        }));
        harness_.stop(app_);
        harness_.stop(host_);
        // The logs go between the passes because wait_sni() starts from the first line: the second
        // pass would otherwise match the first pass's registration and check a connection that has
        // ended.
        std::filesystem::remove(harness_.work() / "sni.jsonl");
        std::filesystem::remove(harness_.work() / "hooks.jsonl");
    }
}

TEST_F(StatusNotifierItemTests, ClicksToggleThePopoverAndTheContextMenuHidesItAndOpensTheMenu) {
    start_host();
    start_app();
    ASSERT_TRUE(registered()) << harness_.diagnostics();
    // The app was started with "--background", so the window must not show before the first click.
    ASSERT_EQ(main_visible(), false);

    // A click near the top right corner shows the popover below it.
    ASSERT_TRUE(host("Activate", {"1430", "2"}));
    ASSERT_TRUE(wait_main_visible(true)) << harness_.diagnostics();
    auto geometry = harness_.geometry();
    ASSERT_TRUE(geometry);
    const json& main = (*geometry)["main"];
    // The click was at y 2 and 10 pixels short of x 1440, so the popover has to open lower and be
    // pushed left to keep its right edge within 1440.
    EXPECT_GT(main["y"].get<int>(), 2) << main;
    EXPECT_LE(main["x"].get<int>() + main["width"].get<int>(), 1440) << main;
    EXPECT_GE(main["x"].get<int>(), 0) << main;
    // The second one hides it.
    ASSERT_TRUE(host("Activate", {"1430", "2"}));
    ASSERT_TRUE(wait_main_visible(false));

    // The host opening the exported menu hides the popover; a click while
    // it is open is ignored.
    ASSERT_TRUE(host("Activate", {"1430", "2"}));
    ASSERT_TRUE(wait_main_visible(true));
    ASSERT_TRUE(host("OpenMenu"));
    ASSERT_TRUE(wait_main_visible(false));
    ASSERT_TRUE(host("Activate", {"1430", "2"}));
    // The hook line proves that the click arrived and was turned down; a hidden window alone could
    // also mean that the click had not been handled yet.
    EXPECT_TRUE(
        harness_.wait_for_hook([](const json& l) { return l["event"] == "trayActivate" && l["ignored"] == true; }));
    EXPECT_EQ(main_visible(), false);
    ASSERT_TRUE(host("CloseMenu"));
    ASSERT_TRUE(host("Activate", {"1430", "2"}));
    ASSERT_TRUE(wait_main_visible(true));

    // ContextMenu: the popover hides and the app's own menu opens there.
    ASSERT_TRUE(host("ContextMenu", {"1430", "2"}));
    ASSERT_TRUE(wait_main_visible(false));
    EXPECT_TRUE(harness_.wait_for_hook([](const json& l) { return l["event"] == "trayMenuShown"; }))
        << harness_.diagnostics();
}

TEST_F(StatusNotifierItemTests, SnapshotsRelabelTheMenuAndItsEntriesReachTheHost) {
    // Only "status" gets the connecting snapshot in Russian; other operations fall back to the
    // default reply.
    harness_.write_script(
        {{"replies", {{"status", {{"reply", {{"revision", 2}, {"phase", "connecting"}, {"language", "ru"}}}}}}},
         {"default", {{"reply", disconnected}}}});
    start_host();
    start_app();
    ASSERT_TRUE(registered()) << harness_.diagnostics();
    ASSERT_TRUE(wait_menu_label(1, "Подключение…")) << harness_.diagnostics();
    ASSERT_TRUE(wait_menu_label(2, "Отключить"));
    EXPECT_TRUE(wait_sni([](const json& l) {
        return l["event"] == "item" && l["properties"]["ToolTip"]["title"] == "Велко VPN — Подключение…";
    }));

    // "toggle" while connecting disconnects.
    ASSERT_TRUE(host("OpenMenu"));
    ASSERT_TRUE(host("Click", {"2"}));
    ASSERT_TRUE(host("CloseMenu"));
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Waits for the first "disconnect"; the check after it then also fails if the one click sent
    // more than one.
    while (host_requests("disconnect") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host_requests("disconnect"), 1u) << harness_.diagnostics();

    // "quit" goes through the quit flow: the host hears "quit", the app
    // ends with 0.
    ASSERT_TRUE(host("Click", {"8"}));
    EXPECT_EQ(harness_.wait_exit(app_), 0) << harness_.diagnostics();
    EXPECT_EQ(host_requests("quit"), 1u);
}

TEST_F(StatusNotifierItemTests, AnotherClientOfTheSameUserCannotDriveWhatItMustNot) {
    start_host();
    start_app();
    auto registration = wait_sni([](const json& l) { return l["event"] == "registered"; });
    ASSERT_TRUE(registration) << harness_.diagnostics();
    // The calls below go to this connection directly, without the tray tool in between.
    const std::string item = (*registration)["busName"];
    // dbus-send sends what it is told, with no look at the interface first.
    auto hostile = [&](const std::string& path, const std::string& method, std::vector<std::string> args,
                       std::string* output = nullptr) {
        std::vector<std::string> call = {"/usr/bin/dbus-send", "--session", "--print-reply",
                                         "--dest=" + item,     path,        method};
        call.insert(call.end(), args.begin(), args.end());
        return harness_.run_tool(call, output);
    };
    std::string output;
    // Badly typed calls and property writes are refused by the bus layer.
    EXPECT_NE(hostile("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"string:x", "string:y"}, &output),
              0);
    EXPECT_NE(output.find("InvalidArgs"), std::string::npos) << output;
    // One coordinate where the method takes two.
    EXPECT_NE(hostile("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"int32:1"}), 0);
    EXPECT_NE(hostile("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Set",
                      {"string:org.kde.StatusNotifierItem", "string:Title", "variant:string:pwned"}, &output),
              0)
        << output;
    // Entry 8 is Quit, but the call leaves out the event's data and timestamp, so it has to fail
    // on its signature before the id matters.
    EXPECT_NE(hostile("/MenuBar", "com.canonical.dbusmenu.Event", {"int32:8", "string:clicked"}), 0);
    // The heading, unknown ids and events other than a click choose nothing.
    for (const auto& [id, event] : std::vector<std::pair<std::string, std::string>>{
             {"1", "clicked"}, {"99", "clicked"}, {"-1", "clicked"}, {"8", "hovered"}, {"2", "CLICKED"}}) {
        EXPECT_EQ(hostile("/MenuBar", "com.canonical.dbusmenu.Event",
                          {"int32:" + id, "string:" + event, "variant:string:", "uint32:0"}, &output),
                  0)
            << id << event << output;
    }
    EXPECT_NE(hostile("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"int32:99", "int32:-1", "array:string:x"}), 0);
    // A client that opens the menu and leaves does not lock the popover out.
    EXPECT_EQ(hostile("/MenuBar", "com.canonical.dbusmenu.Event",
                      {"int32:0", "string:opened", "variant:string:", "uint32:0"}),
              0);
    ASSERT_TRUE(host("Activate", {"700", "2"}));
    ASSERT_TRUE(wait_main_visible(true)) << harness_.diagnostics();

    // Gives a request set off by the calls above time to reach the log before the counts are
    // expected to be zero.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(host_requests("connect"), 0u);
    EXPECT_EQ(host_requests("quit"), 0u);
    // No exit code within 100ms means that the app is still running.
    EXPECT_FALSE(harness_.wait_exit(app_, 100ms).has_value());
    // The title is still the app's.
    EXPECT_FALSE(
        wait_sni([](const json& l) { return l["event"] == "item" && l["properties"]["Title"] == "pwned"; }, 1s));
}

}  // namespace
}  // namespace wrenfield::tray
