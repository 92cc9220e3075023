#include "desktop/app/Shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/app/tests/AppHarness.h"

namespace wrenfield {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::HarnessOptions;
using testing::Launch;

// Reads the environment the process was given at its last exec, so it shows the HOME passed on by
// a restart, not one changed later inside the process. A missing entry gives "<unset>", while an
// empty HOME gives an empty string.
std::string environ_home(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string entry;
    std::istringstream entries(text.str());
    // The entries are separated by NUL bytes, not newlines: "HOME=/tmp" is one entry and yields
    // "/tmp".
    while (std::getline(entries, entry, '\0')) {
        if (entry.starts_with("HOME=")) return entry.substr(5);
    }
    return "<unset>";
}

// Keeps the log's order and returns whole lines, so callers still reach the call through
// ["request"]. Lines with no request object, such as a cleanup entry, are passed over.
std::vector<json> requests_named(const std::vector<json>& log, const std::string& operation) {
    std::vector<json> found;
    for (const auto& line : log) {
        const json request = line.value("request", json());
        if (request.is_object() && request.value("operation", "") == operation) found.push_back(line);
    }
    return found;
}

TEST(ShellTests, RootIsRefusedBeforeAnythingStarts) {
    // Only root can start a process as root, so under another user the test is reported as
    // skipped, not as passed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the app as root";
    AppHarness harness;
    AppProcess app = harness.launch(Launch{.as_root = true});
    EXPECT_EQ(harness.wait_exit(app), 101);
    EXPECT_NE(harness.output(app).find("could not restore the current user's home directory: permission denied"),
              std::string::npos)
        << harness.output(app);
    // Neither the journal's folder nor a host entry may exist, which shows the refusal comes
    // before both are used.
    EXPECT_FALSE(std::filesystem::exists(harness.home() / "Library/Logs/com.velkovpn.desktop/runtime"));
    EXPECT_TRUE(harness.host_log().empty());
}

// Covers a HOME that is missing, one that names another folder and one that ends in a slash. Each
// must end in a running app whose HOME is the harness's own, spelled exactly.
TEST(ShellTests, AWrongHomeIsCorrectedByOneRestart) {
    struct Case {
        const char* name;
        Launch launch;
    };
    AppHarness probe;  // only for the home's path
    const std::string home = probe.home().string();
    for (const auto& c : {Case{"unset", Launch{.unset_home = true}}, Case{"elsewhere", Launch{.home = "/tmp"}},
                          Case{"trailing slash", Launch{.home = home + "/"}}}) {
        // A fresh harness for each case gives it a hooks log of its own; an earlier case's ready
        // line would otherwise spoil the count of one below.
        AppHarness harness;
        AppProcess app = harness.launch(c.launch);
        ASSERT_TRUE(harness.wait_ready()) << c.name << ": " << harness.output(app);
        // exec keeps the pid: the process now runs with the corrected HOME.
        EXPECT_EQ(environ_home(app.pid), harness.home().string()) << c.name;
        // One ready line means the process that started with the wrong HOME restarted before it
        // got that far, and that it restarted into a working app.
        const auto ready = harness.hooks_log();
        EXPECT_EQ(
            std::count_if(ready.begin(), ready.end(), [](const json& l) { return l.value("event", "") == "ready"; }), 1)
            << c.name;
        harness.stop(app);
    }
}

TEST(ShellTests, CleanupModeOnlyForTheExactArguments) {
    AppHarness harness;
    harness.write_script({{"cleanupCode", 1}});
    AppProcess cleanup = harness.launch(Launch{.arguments = {"--cleanup-after-trash"}});
    // The scripted cleanup code becomes the app's exit code. It is 1 so that it cannot be mistaken
    // for an ordinary clean exit.
    EXPECT_EQ(harness.wait_exit(cleanup), 1);
    EXPECT_EQ(harness.host_log().size(), 1u);
    EXPECT_EQ(harness.host_log()[0]["entry"], "cleanup");
    EXPECT_TRUE(harness.hooks_log().empty()) << "the shell must not be built in cleanup mode";

    // One argument too many, or other letter case, must give a normal start, which shows as the
    // app becoming ready.
    for (const auto& arguments : {std::vector<std::string>{"--cleanup-after-trash", "extra"},
                                  std::vector<std::string>{"--Cleanup-After-Trash"}}) {
        AppHarness normal;
        AppProcess app = normal.launch(Launch{.arguments = arguments});
        EXPECT_TRUE(normal.wait_ready()) << arguments[0] << ": " << normal.output(app);
        normal.stop(app);
    }
}

TEST(ShellTests, WithoutASessionBusStartUpFails) {
    AppHarness harness;
    // No session bus at that address: the menu-bar item cannot be exported.
    AppProcess app = harness.launch(
        Launch{.environment = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (harness.work() / "no-bus").string()}});
    EXPECT_EQ(harness.wait_exit(app), 101);
    // Only the start of the message is compared; the reason after the colon is left open here. The
    // next test also looks for the refused name in it.
    EXPECT_NE(harness.output(app).find("Велко VPN could not start: "), std::string::npos) << harness.output(app);
    EXPECT_TRUE(harness.host_log().empty());
}

TEST(ShellTests, ARefusedRegistrationStopsTheStartBeforeAnythingRuns) {
    // The bus is there, so the menu-bar item could be exported; only the
    // application's own name is refused.
    AppHarness harness(HarnessOptions{.bus_denies_own = {"com.velkovpn.desktop"}});
    AppProcess app = harness.launch();
    EXPECT_EQ(harness.wait_exit(app), 101);
    const std::string output = harness.output(app);
    EXPECT_NE(output.find("Велко VPN could not start: "), std::string::npos) << output;
    EXPECT_NE(output.find("com.velkovpn.desktop"), std::string::npos) << "the bus's refusal names the name: " << output;
    // An empty host log shows that the start stopped before the host was asked for anything.
    EXPECT_TRUE(harness.host_log().empty());
}

TEST(ShellTests, ASecondLaunchHandsOverAndExits) {
    AppHarness harness;
    // Signed in: a launch presents the popover, not the onboarding.
    harness.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}}});
    AppProcess first = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(first);
    EXPECT_EQ((*harness.windows())["main"]["visible"], false);

    const std::string url = "com.velkovpn.desktop://auth/callback?code=abc&state=def";
    const std::string too_long = "com.velkovpn.desktop:" + std::string(8192, 'x');
    AppProcess background = harness.launch(Launch{.arguments = {"--background", url, too_long}});
    EXPECT_EQ(harness.wait_exit(background), 0) << harness.output(background);
    // The URL reached the host; the oversized one did not; nothing showed.
    auto received = requests_named(harness.host_log(), "receiveURL");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["request"]["url"], url);
    EXPECT_EQ((*harness.windows())["main"]["visible"], false);

    AppProcess reopen = harness.launch();
    EXPECT_EQ(harness.wait_exit(reopen), 0) << harness.output(reopen);
    // Shown once its page has laid itself out and the X server has the size
    // it fitted, which the handover does not wait for.
    bool shown = false;
    for (int i = 0; i < 600 && !shown; ++i) {
        const auto windows = harness.windows();
        shown = windows && (*windows)["main"].value("visible", false);
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << harness.diagnostics();

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(harness.wait_exit(first), 0) << harness.output(first);
}

// With a rest period of 3600 seconds and waits of at most 60, a second request from the loop
// cannot come from its timer, so it has to come from the URL.
TEST(ShellTests, AUrlHandedOverWakesTheStatusLoop) {
    AppHarness harness;
    harness.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}}});
    // Hidden and at rest, the loop would ask again only after an hour.
    AppProcess first =
        harness.launch(Launch{.arguments = {"--background"}, .environment = {"VELKO_TEST_STATUS_SLOW_PERIOD_S=3600"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(first);
    // The loop's own requests say whether a window shows; the page's do not.
    auto loop_asked = [&harness] {
        // Collects positions in the log, not just a count, so that a request can later be placed
        // before or after the URL's entry.
        std::vector<std::size_t> at;
        const auto log = harness.host_log();
        for (std::size_t i = 0; i < log.size(); ++i) {
            const json request = log[i].value("request", json());
            if (request.value("operation", "") == "status" && request.contains("uiVisible")) at.push_back(i);
        }
        return at;
    };
    // Polls up to 600 times, 100 ms apart, so for about a minute.
    for (int i = 0; i < 600 && loop_asked().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t before = loop_asked().size();
    // Exactly one request means the loop has asked and is now at rest. A second one here would
    // make a later request no proof of a wake-up.
    ASSERT_EQ(before, 1u) << harness.diagnostics();

    // In the background, so no window shown wakes it instead.
    AppProcess second = harness.launch(
        Launch{.arguments = {"--background", "com.velkovpn.desktop://auth/callback?code=abc&state=def"}});
    EXPECT_EQ(harness.wait_exit(second), 0) << harness.output(second);
    std::vector<std::size_t> asked;
    // The assignment inside the condition keeps the latest list, which the order check below needs
    // after the loop has ended.
    for (int i = 0; i < 600 && (asked = loop_asked()).size() <= before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(asked.size(), before) << "the loop did not ask again after the URL" << harness.diagnostics();
    // The loop asked once the host had the URL, not before it.
    const auto log = harness.host_log();
    std::optional<std::size_t> url_at;
    for (std::size_t i = 0; i < log.size() && !url_at; ++i)
        if (log[i].value("request", json()).value("operation", "") == "receiveURL") url_at = i;
    ASSERT_TRUE(url_at) << harness.diagnostics();
    // before is 1, so asked[1] is the first request after the hand-over. With the loop's requests
    // at positions 0 and 4 and the URL at 3, 4 > 3 holds; a request at 2 would have been made too
    // early.
    EXPECT_GT(asked[before], *url_at);

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(harness.wait_exit(first), 0) << harness.output(first);
}

// An empty stage matches any stage, so a caller can look for an event alone.
bool is_record(const json& line, const std::string& event, const std::string& stage = "") {
    return line.value("event", "") == event && (stage.empty() || line.value("stage", "") == stage);
}

// Counts the journal's run files. With the error code passed in, a folder that does not exist
// gives an empty listing and a count of 0 instead of an exception.
std::size_t run_files(const AppHarness& harness) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(harness.home() / "Library/Logs/com.velkovpn.desktop/runtime", error)) {
        if (entry.path().extension() == ".jsonl") ++count;
    }
    return count;
}

TEST(ShellTests, LaunchesThatHandOverLeaveTheJournalAsTheyFoundIt) {
    AppHarness harness;
    harness.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}}});
    AppProcess first = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(first);
    // Hands over in three ways: in the background, with no arguments and with a URL. Each launch
    // must exit with 0 and leave no run file of its own.
    for (const auto& arguments : {std::vector<std::string>{"--background"}, std::vector<std::string>{},
                                  std::vector<std::string>{"com.velkovpn.desktop://auth/callback?code=a&state=b"}}) {
        AppProcess second = harness.launch(Launch{.arguments = arguments});
        EXPECT_EQ(harness.wait_exit(second), 0) << harness.output(second);
    }
    EXPECT_EQ(run_files(harness), 1u) << "only the running app keeps a run file";
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(harness.wait_exit(first), 0) << harness.output(first);

    // The next real start finds a clean end before it.
    const std::size_t earlier = harness.hooks_log().size();
    AppProcess next = harness.launch(Launch{.arguments = {"--background"}});
    // The hooks log still holds the first app's ready line. Starting the search at the earlier
    // size skips it; otherwise the wait would succeed before the new process was up.
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) { return l.value("event", "") == "ready"; },
                                      std::chrono::seconds(120), earlier))
        << harness.output(next);
    ::kill(next.pid, SIGTERM);
    EXPECT_EQ(harness.wait_exit(next), 0) << harness.output(next);
    // A hand-over that touched the journal could make the next start believe the last run had
    // broken off, so no record may say so.
    for (const auto& line : harness.journal()) EXPECT_FALSE(is_record(line, "previousRunIncomplete")) << line;
    // One file from the first app and one from the next; the three launches in between add none.
    EXPECT_EQ(run_files(harness), 2u);
}

TEST(ShellTests, AStopBySignalThatTakesTheSessionAlongIsAnOrderlyEnd) {
    AppHarness harness;
    // The host's quit never answers, so the display and WebKit's processes
    // end while the quit flow still waits.
    harness.write_script(
        {{"default", {{"reply", {{"revision", 1}, {"phase", "disconnected"}, {"setupComplete", true}}}}},
         {"replies", {{"quit", {{"mode", "never"}}}}}});
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    // A loaded page means a web process exists that can end along with the app. The negative pid
    // below sends the signal to the whole process group, not to the app alone.
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) { return l.value("event", "") == "pageLoaded"; }));
    // Ctrl-C in a terminal or the session's end: the app, its web
    // processes and the display are told together.
    ::kill(-app.pid, SIGTERM);
    // Taken away straight after the signal, while the host's quit is still unanswered, so the app
    // has to finish without a display.
    harness.end_display();
    EXPECT_EQ(harness.wait_exit(app), 0) << harness.output(app);
    const auto records = harness.journal();
    // back() on an empty list is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(records.empty());
    // The clean stop must be the very last record; anything written after it fails the check.
    EXPECT_TRUE(is_record(records.back(), "processStopped", "cleanExit")) << records.back();
    // Web processes that end during the app's own stop are not crashes, so the record a killed web
    // process gets in a running app must be absent.
    for (const auto& line : records) EXPECT_FALSE(is_record(line, "uiEvent", "uiContentTerminated")) << line;
}

TEST(ShellTests, PagesSeeTheFrameMarkerFirstAndShareStorage) {
    AppHarness harness;
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    auto loaded = [&harness](const std::string& label) {
        return harness.wait_for_hook(
            [&label](const json& l) { return l.value("event", "") == "pageLoaded" && l.value("label", "") == label; });
    };
    ASSERT_TRUE(loaded("main"));
    // The page's own first script copied the marker, so it ran before it.
    EXPECT_EQ((*harness.eval("main", "return document.documentElement.dataset.frame;"))["result"], "os");
    EXPECT_EQ((*harness.eval("main", "return window.__VELKO__.label;"))["result"], "main");
    // Frozen means a page script cannot replace or add members on the bridge object, and emit must
    // not be offered on it at all.
    EXPECT_EQ(
        (*harness.eval("main", "return Object.isFrozen(window.__VELKO__) && !('emit' in window.__VELKO__);"))["result"],
        true);

    ASSERT_TRUE(harness.activate("test-open", "'settings'"));
    ASSERT_TRUE(loaded("settings"));
    // The listener is set before the write because a storage event is not repeated for later
    // listeners. Browsers send it only to other documents of the same origin, so the writing page
    // would not see it.
    harness.eval("settings",
                 "window.__seen = null; addEventListener('storage', e => { window.__seen = e.key; }); return true;");
    harness.eval("main", "localStorage.setItem('settings-tab', 'routing'); return true;");
    // The other window's storage catches up asynchronously.
    json stored;
    // Both values start as null and so differ from the expected strings, which makes the loop ask
    // at least once. It goes on until the stored value and the event have both arrived.
    json seen;
    for (int i = 0; i < 600 && (stored != "routing" || seen != "settings-tab"); ++i) {
        auto now = harness.eval("settings", "return [localStorage.getItem('settings-tab'), window.__seen];");
        ASSERT_TRUE(now);
        stored = (*now)["result"][0];
        seen = (*now)["result"][1];
        if (stored != "routing" || seen != "settings-tab") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stored, "routing");
    EXPECT_EQ(seen, "settings-tab");
    harness.stop(app);
}

TEST(ShellTests, HostRequestsFromThePage) {
    AppHarness harness;
    harness.write_script({{"replies", {{"status", {{"reply", {{"revision", 7}, {"phase", "connected"}}}}}}}});
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) { return l.value("event", "") == "pageLoaded"; }));
    auto reply =
        harness.eval("main", "return await window.__VELKO__.invoke('host_request', {action: {operation: 'status'}});");
    ASSERT_TRUE(reply) << harness.diagnostics();
    // Revision 7 comes from the script above, so finding it in the page shows the reply made the
    // whole way from the host.
    EXPECT_EQ((*reply)["result"]["revision"], 7) << reply->dump();
    // The script returns 'passed' if the call is accepted, so a missing rejection shows up as a
    // wrong string and not as a failed evaluation.
    auto bad = harness.eval("main",
                            "try { await window.__VELKO__.invoke('host_request', {}); return 'passed'; } catch (e) { "
                            "return String(e && e.message || e); }");
    EXPECT_EQ((*bad)["result"], "invalid arguments: action") << bad->dump();
    // The page asks for status once by itself; the evaluated call is the
    // second. The status loop's own requests say whether a window shows.
    auto from_page = requests_named(harness.host_log(), "status");
    std::erase_if(from_page, [](const json& l) { return l["request"].contains("uiVisible"); });
    EXPECT_EQ(from_page.size(), 2u);
    harness.stop(app);
}

}  // namespace
}  // namespace wrenfield
