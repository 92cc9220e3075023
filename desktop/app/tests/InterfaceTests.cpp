// The real app loading the real interface in WebKitGTK: the page comes from
// velko://app with its policy and asks the host for status itself, reports to
// the run journal once shown, draws with the style sheet's newer features,
// hands work between its windows through their shared storage, and is sent
// the status loop's answers only when they change more than the revision.
// With a window manager on the display the popover lands under the tray item
// inside the work area and hides when it loses focus.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "desktop/app/tests/AppHarness.h"
#include "desktop/app/tests/HostSnapshot.h"
#include "platform/tests/BuildTree.h"

namespace wrenfield {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::AppProcess;
using testing::HarnessOptions;
using testing::Launch;

using testing::snapshot;

json answering(const json& status) { return {{"replies", {{"status", {{"reply", status}}}}}}; }

std::vector<json> requests_named(const std::vector<json>& log, const std::string& operation) {
    std::vector<json> found;
    for (const auto& line : log) {
        const json request = line.value("request", json());
        if (request.is_object() && request.value("operation", "") == operation) found.push_back(request);
    }
    return found;
}

bool page_loaded(AppHarness& harness, const std::string& label) {
    return harness
        .wait_for_hook([&label](const json& l) {
            return l.value("event", "") == "pageLoaded" && l.value("label", "") == label &&
                   l.value("uri", "") == "velko://app/index.html";
        })
        .has_value();
}

// Polls the app's geometry until a window's members match.
json wait_geometry(AppHarness& harness, const std::string& label, const json& wanted) {
    json last;
    for (int i = 0; i < 600; ++i) {
        auto all = harness.geometry();
        last = all && all->contains(label) ? (*all)[label] : json();
        bool matches = last.is_object();
        for (const auto& [key, value] : wanted.items()) matches = matches && last.value(key, json()) == value;
        if (matches) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

// How many colours the screen shows inside the window at `geometry` (where
// the X server has it, not the toolkit's position, which lags): one
// for a window that stays blank (white, or black where its page never
// painted), many for a drawn page. 0 when no screenshot could be read.
std::size_t colours_in(AppHarness& harness, const json& geometry) {
    const auto picture = harness.work() / "colours.png";
    if (!harness.screenshot(picture)) return 0;
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (screen == nullptr) return 0;
    const int x0 = geometry.value("screenX", 0), y0 = geometry.value("screenY", 0);
    const int width = std::min(geometry.value("width", 0), gdk_pixbuf_get_width(screen) - x0);
    const int height = std::min(geometry.value("height", 0), gdk_pixbuf_get_height(screen) - y0);
    std::set<std::array<int, 3>> seen;
    for (int y = std::max(y0, 0); y < y0 + height; ++y) {
        for (int x = std::max(x0, 0); x < x0 + width; ++x) {
            const guchar* p = gdk_pixbuf_get_pixels(screen) + y * gdk_pixbuf_get_rowstride(screen) +
                              x * gdk_pixbuf_get_n_channels(screen);
            seen.insert({p[0], p[1], p[2]});
        }
    }
    g_object_unref(screen);
    return seen.size();
}

std::filesystem::path screenshot_folder() { return platform::testing::buildTree() / "test" / "ui-screenshots"; }

constexpr const char* clicked_support =
    "document.querySelector('[data-action=\"open-support\"][data-contextual=\"true\"]').click(); return true;";

TEST(InterfaceTests, ThePageLoadsFromTheAppOriginAndAsksForStatusItself) {
    AppHarness harness;
    harness.write_script(
        {{"replies",
          {{"status",
            {{"reply", {{"revision", 3}, {"phase", "signedOut"}, {"language", "en"}, {"devices", json::array()}}}}}}}});
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(harness.wait_for_hook([](const json& l) {
        return l.value("event", "") == "pageLoaded" && l.value("label", "") == "main";
    })) << harness.diagnostics();

    // The page draws the host's answer to its own first status request.
    json heading;
    for (int i = 0; i < 600 && heading != "Welcome to Velko"; ++i) {
        auto shown = harness.eval("main", "return document.querySelector('.pop h1')?.textContent ?? null;");
        ASSERT_TRUE(shown) << harness.diagnostics();
        heading = (*shown)["result"];
        if (heading != "Welcome to Velko") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(heading, "Welcome to Velko") << harness.diagnostics();
    // The page's own request carries no uiVisible (the app's status loop
    // asks with one).
    bool asked = false;
    for (const auto& request : requests_named(harness.host_log(), "status"))
        asked = asked || !request.contains("uiVisible");
    EXPECT_TRUE(asked) << harness.diagnostics();

    // Under the page's policy the web view runs no inline script and reaches no other origin.
    auto inline_script = harness.eval("main",
                                      "const s = document.createElement('script'); s.textContent = 'window.__ran = 1';"
                                      "document.head.append(s); return window.__ran === 1;");
    ASSERT_TRUE(inline_script);
    EXPECT_EQ((*inline_script)["result"], false);
    auto fetched = harness.eval("main",
                                "return await new Promise((resolve) => {"
                                "  addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective),"
                                "                   { once: true });"
                                "  fetch('https://elsewhere.example/').catch(() => {});"
                                "  setTimeout(() => resolve('no violation'), 10000);"
                                "});");
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)["result"], "connect-src") << fetched->dump();

    harness.stop(app);
}

TEST(InterfaceTests, TheShownPopoverIsReadyInTheJournalAndOnScreen) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_EQ(harness.eval_until("main", "return document.querySelector('.pop h1')?.textContent ?? null;",
                                 "Velko is resting"),
              "Velko is resting")
        << harness.diagnostics();

    // Signed in, so the app's onboarding opens no welcome window. WebKit
    // runs a page's animation frames only while its window is shown, so the
    // page reports that it is up once the tray item opens it.
    ASSERT_TRUE(harness.activate("test-toggle", "(1380, 0, uint32 24, uint32 22)"));
    const json shown = wait_geometry(harness, "main", {{"mapped", true}});
    ASSERT_EQ(shown.value("mapped", false), true) << shown.dump() << harness.diagnostics();
    json ready;
    for (int i = 0; i < 600 && ready.is_null(); ++i) {
        for (const auto& record : harness.journal()) {
            if (record.value("event", "") == "uiEvent" && record.value("stage", "") == "uiReady") ready = record;
        }
        if (ready.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ready.is_null()) << harness.diagnostics();
    EXPECT_EQ(ready["component"], "shell") << ready.dump();
    EXPECT_EQ(ready["schemaVersion"], 2) << ready.dump();

    // The screen as the user sees it, kept beside the browser tests' pictures.
    const auto png = screenshot_folder() / "app-popover-disconnected.png";
    ASSERT_TRUE(harness.screenshot(png)) << harness.diagnostics();
    std::ifstream in(png, std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(std::filesystem::file_size(png), 10'000u) << "an empty screen";
    harness.stop(app);
}

TEST(InterfaceTests, TheStatusLoopShowsThePopoverOnceTheHostIsPastLoading) {
    AppHarness harness({.window_manager = true});
    // The host stays loading until the test lets it go on, signed in and
    // disconnected (so no welcome window opens instead).
    const json loading = {{"reply", snapshot({{"revision", 1}, {"phase", "loading"}})}};
    const json resting = {{"reply", snapshot({{"revision", 2}, {"phase", "disconnected"}})}};
    harness.write_script({{"replies", {{"status", loading}}}});
    AppProcess app = harness.launch();
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    // The status loop's own requests say whether a window shows; the page's
    // do not.
    auto loop_requests = [&harness] {
        auto found = requests_named(harness.host_log(), "status");
        std::erase_if(found, [](const json& request) { return !request.contains("uiVisible"); });
        return found.size();
    };
    for (int i = 0; i < 600 && loop_requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(loop_requests(), 3u) << harness.diagnostics();

    // Three loading answers of the loop: the popover stays unmapped.
    const auto geometry = harness.geometry();
    ASSERT_TRUE(geometry) << harness.diagnostics();
    EXPECT_EQ((*geometry)["main"].value("mapped", true), false) << geometry->dump();

    const std::size_t asked_while_loading = loop_requests();
    harness.write_script({{"replies", {{"status", resting}}}});
    const json shown = wait_geometry(harness, "main", {{"mapped", true}});
    ASSERT_EQ(shown.value("mapped", false), true) << shown.dump() << harness.diagnostics();
    EXPECT_GT(loop_requests(), asked_while_loading) << "mapped before the host left loading";
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        for (const auto& record : harness.journal())
            ready = ready || (record.value("event", "") == "uiEvent" && record.value("stage", "") == "uiReady");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ready) << harness.diagnostics();
    ASSERT_EQ(harness.eval_until("main", "return document.querySelector('.pop h1')?.textContent ?? null;",
                                 "Velko is resting"),
              "Velko is resting")
        << harness.diagnostics();
    EXPECT_TRUE(harness.screenshot(screenshot_folder() / "app-popover-after-loading.png")) << harness.diagnostics();
    harness.stop(app);
}

TEST(InterfaceTests, AWindowGetsTheLatestSnapshotBeforeItIsMapped) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"revision", 7}, {"phase", "disconnected"}})));
    // The status loop presents the popover once the host is past loading;
    // settings is revealed by its page's first fit.
    AppProcess app = harness.launch();
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_EQ(wait_geometry(harness, "main", {{"mapped", true}}).value("mapped", false), true) << harness.diagnostics();
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    ASSERT_EQ(wait_geometry(harness, "settings", {{"mapped", true}}).value("mapped", false), true)
        << harness.diagnostics();

    // In the shell's own order: the host's last snapshot went to each page
    // before its window was first mapped (the loop's updates reach only
    // windows already shown, so nothing else could have sent it).
    const auto log = harness.hooks_log();
    for (const std::string label : {"main", "settings"}) {
        bool pushed = false;
        bool mapped = false;
        for (const auto& line : log) {
            if (line.value("event", "") != "window" || line.value("label", "") != label) continue;
            if (line.value("name", "") == "map") {
                mapped = true;
                break;
            }
            pushed = pushed || (line.value("name", "") == "vpn-state" && line.value("revision", 0) == 7);
        }
        EXPECT_TRUE(mapped) << label;
        EXPECT_TRUE(pushed) << label << ": mapped before the latest snapshot was sent";
    }
    harness.stop(app);
}

TEST(InterfaceTests, TheShownPopoverIsSentAStatusReplyOnlyWhenItChangesMoreThanTheRevision) {
    AppHarness harness({.window_manager = true});
    // Every status answer a revision above the last, as the host's poll of
    // an idle tunnel; from `first` on, with these members.
    const auto answers = [](int first, const json& members) {
        json list = json::array();
        for (int revision = first; revision < first + 400; ++revision) {
            json state = snapshot(members);
            state["revision"] = revision;
            list.push_back({{"reply", state}});
        }
        return json{{"replies", {{"status", list}}}};
    };
    harness.write_script(answers(10, {{"phase", "disconnected"}}));
    AppProcess app = harness.launch();
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_EQ(wait_geometry(harness, "main", {{"mapped", true}}).value("mapped", false), true) << harness.diagnostics();
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_EQ(harness.eval_until("main", "return document.querySelector('.pop h1')?.textContent ?? null;",
                                 "Velko is resting"),
              "Velko is resting")
        << harness.diagnostics();

    auto loop_requests = [&harness] {
        auto found = requests_named(harness.host_log(), "status");
        std::erase_if(found, [](const json& request) { return !request.contains("uiVisible"); });
        return found.size();
    };
    auto sent_to_main = [&harness] {
        std::vector<json> sent;
        for (const auto& line : harness.hooks_log()) {
            if (line.value("event", "") == "window" && line.value("label", "") == "main" &&
                line.value("name", "") == "vpn-state")
                sent.push_back(line);
        }
        return sent;
    };
    // Three of the loop's polls while the popover shows: each answer is newer
    // and differs in its revision alone.
    const std::size_t asked = loop_requests();
    const std::size_t sent = sent_to_main().size();
    for (int i = 0; i < 600 && loop_requests() < asked + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(loop_requests(), asked + 3) << harness.diagnostics();
    EXPECT_EQ(sent_to_main().size(), sent) << harness.diagnostics();

    // A shown value changes: the next poll's answer reaches the page.
    harness.write_script(answers(1000, {{"phase", "connected"},
                                        {"appliedCountryRouting", true},
                                        {"statisticsAvailable", true},
                                        {"receivedBytes", 5 * 1024 * 1024},
                                        {"connectedSince", 1'700'000'000}}));
    const auto changed = harness.wait_for_hook(
        [](const json& line) {
            return line.value("event", "") == "window" && line.value("label", "") == "main" &&
                   line.value("name", "") == "vpn-state" && line.value("revision", 0) >= 1000;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(changed) << harness.diagnostics();
    EXPECT_EQ(
        harness.eval_until("main", "return document.getElementById('received-total')?.textContent ?? null;", "5.0 MB"),
        "5.0 MB")
        << harness.diagnostics();
    harness.stop(app);
}

// The processes under the app whose names in /proc hold `name`.
std::vector<pid_t> processes_under(pid_t app, const std::string& name) {
    std::map<pid_t, std::pair<std::string, pid_t>> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::pair<std::string, pid_t> process;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) process.first = line;
            if (line.rfind("PPid:", 0) == 0) process.second = static_cast<pid_t>(std::stol(line.substr(5)));
        }
        all[static_cast<pid_t>(std::stol(name))] = process;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, process] : all) {
        bool under = false;
        for (pid_t up = process.second; up > 1 && !under; up = all.contains(up) ? all[up].second : 0) under = up == app;
        if (under && process.first.find(name) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// The NAME=value entries of a process's environment.
std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

int wait_processes(pid_t app, const std::string& name, int wanted) {
    auto found = static_cast<int>(processes_under(app, name).size());
    for (int i = 0; i < 300 && found != wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = static_cast<int>(processes_under(app, name).size());
    }
    return found;
}

TEST(InterfaceTests, AHiddenPopoverLetsItsWebProcessGoAndComesBackWithTheCurrentState) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"revision", 4}, {"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.environment = {"VELKO_TEST_POPOVER_RELEASE_MS=1000"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_EQ(wait_geometry(harness, "main", {{"mapped", true}}).value("mapped", false), true) << harness.diagnostics();
    ASSERT_EQ(harness.eval_until("main", "return document.querySelector('.pop h1')?.textContent ?? null;",
                                 "Velko is resting"),
              "Velko is resting")
        << harness.diagnostics();

    // A second surface has a web process of its own. The popover hides once
    // the settings take the focus and may let its process go before the
    // settings' one starts, so what counts is a process the popover's is not.
    const auto popover_process = processes_under(app.pid, "WebKitWebProces");
    ASSERT_EQ(popover_process.size(), 1u);
    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    ASSERT_EQ(wait_geometry(harness, "settings", {{"mapped", true}}).value("mapped", false), true)
        << harness.diagnostics();
    bool own_process = false;
    for (int i = 0; i < 300 && !own_process; ++i) {
        for (const pid_t web : processes_under(app.pid, "WebKitWebProces")) own_process |= web != popover_process[0];
        if (!own_process) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(own_process);
    EXPECT_EQ((*harness.eval("settings", "return document.documentElement.dataset.frame;"))["result"], "os");
    // Its script engine collects with one marker, not a thread for each CPU.
    // The popover's process may end meanwhile, and one that ended (a zombie
    // too) has no environment left: what is read is that of each that runs.
    std::size_t read = 0;
    for (const pid_t web : processes_under(app.pid, "WebKitWebProces")) {
        const auto entries = environment_of(web);
        if (entries.empty()) continue;
        ++read;
        EXPECT_NE(std::find(entries.begin(), entries.end(), "JSC_numberOfGCMarkers=1"), entries.end());
    }
    EXPECT_GT(read, 0u);

    // Every window closed: once the popover has stayed hidden a while, no
    // window, no web process and no network process is left.
    ASSERT_TRUE(harness.activate("test-close", "'settings'"));
    ASSERT_TRUE(harness.activate("test-close", "'main'"));
    json windows;
    for (int i = 0; i < 300; ++i) {
        windows = harness.windows().value_or(json());
        if (windows.is_object() && windows.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(windows, json::object()) << harness.diagnostics();
    EXPECT_EQ(wait_processes(app.pid, "WebKitWebProces", 0), 0);
    EXPECT_EQ(wait_processes(app.pid, "WebKitNetworkPr", 0), 0);

    // The state changes while nothing is shown; the next click builds the
    // popover again, under the tray item, and it shows the current state.
    harness.write_script(answering(snapshot({{"revision", 9},
                                             {"phase", "connected"},
                                             {"appliedCountryRouting", true},
                                             {"statisticsAvailable", true},
                                             {"receivedBytes", 5 * 1024 * 1024},
                                             {"connectedSince", 1'700'000'000}})));
    ASSERT_TRUE(harness.activate("test-toggle", "(1200, 0, uint32 24, uint32 24)"));
    ASSERT_EQ(wait_geometry(harness, "main", {{"mapped", true}}).value("mapped", false), true) << harness.diagnostics();
    EXPECT_EQ(
        harness.eval_until("main", "return document.getElementById('received-total')?.textContent ?? null;", "5.0 MB"),
        "5.0 MB")
        << harness.diagnostics();
    harness.stop(app);
}

// The popover page's own height with its fonts, as it would fit its window;
// null when it is not laid out with them by then.
json natural_popover_height(AppHarness& harness) {
    const char* natural = R"(
        const pop = document.querySelector('.pop');
        if (!pop || document.fonts.status !== 'loaded') return null;
        pop.style.minHeight = '0px';
        const height = Math.ceil(document.getElementById('app').getBoundingClientRect().height);
        pop.style.minHeight = '';
        return height;)";
    json height;
    for (int i = 0; i < 300 && !height.is_number(); ++i) {
        if (auto answer = harness.eval("main", natural)) height = (*answer)["result"];
        if (!height.is_number()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return height;
}

// The popover built again after it was let go maps at the height its page
// fitted it to, with its fonts, not at the height it is built with (a
// signed-out popover is much shorter) before refitting itself.
TEST(InterfaceTests, ThePopoverBuiltAgainIsFirstMappedAtItsFittedHeight) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "signedOut"}, {"username", nullptr}})));
    // What is looked at is the map its page's fit makes: the reveal fallback,
    // which shows a silent page at the size it was built with after 5 s, is
    // put out of reach, as a loaded machine's new web process may take longer.
    AppProcess app = harness.launch(
        Launch{.arguments = {"--background"},
               .environment = {"VELKO_TEST_POPOVER_RELEASE_MS=500", "VELKO_TEST_REVEAL_DELAY_MS=600000"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    // The start's popover is let go once it has stayed hidden that long,
    // loaded or not: on a busy machine its page may still be loading then.
    ASSERT_TRUE(harness.activate("test-onboarding", "(false, 'dismissed')"));
    json windows;
    for (int i = 0; i < 1200; ++i) {
        windows = harness.windows().value_or(json());
        if (windows.is_object() && !windows.contains("main")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(windows.contains("main")) << "the hidden popover was not let go " << windows.dump();
    const std::size_t before = harness.hooks_log().size();
    ASSERT_TRUE(harness.activate("test-toggle", "(1200, 0, uint32 24, uint32 24)"));
    const auto mapped = harness.wait_for_hook(
        [](const json& l) {
            return l.value("event", "") == "window" && l.value("label", "") == "main" && l.value("name", "") == "map";
        },
        std::chrono::seconds(120), before);
    ASSERT_TRUE(mapped) << harness.diagnostics();
    const json height = natural_popover_height(harness);
    ASSERT_TRUE(height.is_number()) << harness.diagnostics();
    EXPECT_LT(height.get<int>(), 440);
    EXPECT_EQ((*mapped)["serverSize"]["height"], height) << mapped->dump();
    harness.stop(app);
}

// The start's popover, shown by the status loop as soon as the host is past
// loading, which is before its page has laid itself out: it is first mapped
// at the height that page fits it to, not blank at the height it is built
// with.
TEST(InterfaceTests, TheStartsPopoverIsFirstMappedAtItsFittedHeight) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"revision", 2}, {"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.environment = {"VELKO_TEST_REVEAL_DELAY_MS=600000"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    const auto mapped = harness.wait_for_hook(
        [](const json& l) {
            return l.value("event", "") == "window" && l.value("label", "") == "main" && l.value("name", "") == "map";
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(mapped) << harness.diagnostics();
    const json height = natural_popover_height(harness);
    ASSERT_TRUE(height.is_number()) << harness.diagnostics();
    EXPECT_NE(height.get<int>(), 440) << "the popover's page is as tall as the window it is built in";
    EXPECT_EQ((*mapped)["serverSize"]["height"], height) << mapped->dump();
    harness.stop(app);
}

// The popover's page built again while another surface is up, as a tray
// click with the settings open and the finished card's "Open VPN controls"
// build it: it comes up showing the state, and no page's web content ends
// (a web process that held the other surface's page too ended with a
// segfault, and the popover stayed blank).
TEST(InterfaceTests, ThePopoverBuiltBesideAnotherSurfaceComesUpAndNoWebContentEnds) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"revision", 3},
                                             {"phase", "connected"},
                                             {"setupComplete", true},
                                             {"appliedCountryRouting", true},
                                             {"statisticsAvailable", true},
                                             {"receivedBytes", 5 * 1024 * 1024},
                                             {"connectedSince", 1'700'000'000}})));
    // As the app runs on a desktop: with the accessibility bridge and
    // WebKit's own choice of renderer, which the harness otherwise turns off.
    AppProcess app = harness.launch(
        Launch{.environment = {"VELKO_TEST_POPOVER_RELEASE_MS=1000"},
               .unset = {"NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_EQ(wait_geometry(harness, "main", {{"mapped", true}}).value("mapped", false), true) << harness.diagnostics();
    const char* heading = "return document.querySelector('.pop h1')?.textContent ?? null;";
    ASSERT_EQ(harness.eval_until("main", heading, "Velko is on"), "Velko is on") << harness.diagnostics();
    // The popover closed and let go, with the other surface left up.
    auto release_popover = [&] {
        if (!harness.activate("test-close", "'main'")) return false;
        for (int i = 0; i < 300; ++i) {
            auto windows = harness.windows();
            if (windows && !windows->contains("main")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // Up as the user sees it: its page says so, and the window shows it drawn.
    // A loaded machine may take many seconds to paint a new web process's
    // first frame, and the window manager may still move the window after
    // its map: each look reads where the window is now.
    auto popover_up = [&] {
        json window = wait_geometry(harness, "main", {{"mapped", true}});
        if (!window.value("mapped", false) || harness.eval_until("main", heading, "Velko is on") != "Velko is on")
            return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (auto all = harness.geometry(); all && all->contains("main")) window = (*all)["main"];
            if (window.value("mapped", false) && colours_in(harness, window) > 16) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    };

    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    ASSERT_EQ(wait_geometry(harness, "settings", {{"mapped", true}}).value("mapped", false), true)
        << harness.diagnostics();
    ASSERT_TRUE(page_loaded(harness, "settings")) << harness.diagnostics();
    ASSERT_TRUE(release_popover()) << harness.diagnostics();
    ASSERT_TRUE(harness.activate("test-toggle", "(1200, 0, uint32 24, uint32 24)"));
    EXPECT_TRUE(popover_up()) << harness.diagnostics();

    ASSERT_TRUE(harness.activate("test-close", "'settings'"));
    ASSERT_TRUE(harness.activate("test-onboarding", "(true, 'shown')"));
    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'welcome'});"));
    const char* controls = "return document.querySelector('[data-action=onboarding-controls]') !== null;";
    ASSERT_EQ(harness.eval_until("welcome", controls, true), true) << harness.diagnostics();
    ASSERT_TRUE(release_popover()) << harness.diagnostics();
    ASSERT_TRUE(
        harness.eval("welcome", "document.querySelector('[data-action=onboarding-controls]').click(); return true;"));
    EXPECT_TRUE(popover_up()) << harness.diagnostics();

    for (const auto& record : harness.journal())
        EXPECT_NE(record.value("stage", ""), "uiContentTerminated") << record.dump();
    harness.stop(app);
}

TEST(InterfaceTests, ThePopoverLandsUnderTheTrayItemInsideTheWorkAreaAndHidesOnFocusLoss) {
    AppHarness harness({.window_manager = true, .work_area_top = 25});
    harness.write_script(answering(snapshot({{"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();

    // GDK reads the manager's _NET_WORKAREA.
    auto monitors = harness.monitors();
    ASSERT_TRUE(monitors && monitors->size() == 1) << harness.diagnostics();
    EXPECT_EQ((*monitors)[0]["workArea"], (json{{"x", 0}, {"y", 25}, {"width", 1440}, {"height", 875}}));

    // Under the item at (1380, 0, 24, 22): right-aligned 12 from the edge, 5 below the item's bottom.
    ASSERT_TRUE(harness.activate("test-toggle", "(1380, 0, uint32 24, uint32 22)"));
    json shown = wait_geometry(harness, "main", {{"mapped", true}, {"x", 1048}, {"y", 27}});
    EXPECT_EQ(shown.value("x", -1), 1048) << shown.dump();
    EXPECT_EQ(shown.value("y", -1), 27) << shown.dump();
    // The page's own fit keeps it there.
    ASSERT_NE(harness.eval_until("main", "return document.querySelector('.pop h1')?.textContent ?? null;",
                                 "Velko is resting"),
              nullptr);
    shown = wait_geometry(harness, "main", {{"mapped", true}});
    EXPECT_EQ(shown.value("x", -1), 1048) << shown.dump();
    EXPECT_EQ(shown.value("y", -1), 27) << shown.dump();

    // The settings window, opened from the popover, takes the focus when it
    // is brought forward again: the popover hides, and a click on the item
    // that comes with the focus loss (as the click that took the focus would)
    // does not bring it straight back.
    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    EXPECT_EQ(wait_geometry(harness, "settings", {{"visible", true}, {"active", true}}).value("active", false), true);
    ASSERT_TRUE(harness.activate("test-toggle", "(1380, 0, uint32 24, uint32 22)"));
    ASSERT_EQ(wait_geometry(harness, "main", {{"visible", true}, {"active", true}}).value("active", false), true)
        << harness.diagnostics();
    ASSERT_TRUE(harness.activate("test-toggle-on-focus-loss", "(1380, 0, uint32 24, uint32 22)"));
    ASSERT_TRUE(harness.eval("settings", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    auto toggled = harness.wait_for_hook([](const json& l) { return l.value("event", "") == "toggledOnFocusLoss"; });
    ASSERT_TRUE(toggled) << harness.diagnostics();
    EXPECT_EQ((*toggled)["visibleBefore"], false) << toggled->dump();
    EXPECT_EQ((*toggled)["visible"], false) << toggled->dump();
    EXPECT_EQ(wait_geometry(harness, "main", {{"visible", false}}).value("visible", true), false);

    // Past the guard the same click opens it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(harness.activate("test-toggle", "(1380, 0, uint32 24, uint32 22)"));
    EXPECT_EQ(wait_geometry(harness, "main", {{"visible", true}}).value("visible", false), true);
    harness.stop(app);
}

TEST(InterfaceTests, WebKitDrawsTheStyleSheetsMixedColoursSchemesAndContainerQueries) {
    // WebKitGTK follows a dark GTK theme for prefers-color-scheme.
    for (const bool dark : {false, true}) {
        AppHarness harness;
        harness.write_script(answering(snapshot({{"phase", "disconnected"}})));
        Launch launch{.arguments = {"--background"}};
        if (dark) launch.environment.push_back("GTK_THEME=Adwaita:dark");
        AppProcess app = harness.launch(launch);
        ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
        ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
        ASSERT_NE(harness.eval_until("main", "return document.querySelector('.pop h1') !== null;", true), false);
        auto styles = harness.eval("main", R"(
            const root = getComputedStyle(document.documentElement);
            const app = document.getElementById('app');
            const add = (html) => { const t = document.createElement('div'); t.innerHTML = html; app.append(t); return t; };
            const button = add('<button class="btn secondary">x</button>').firstChild;
            // WebKit writes a mixed colour as color(srgb r g b / a), chromium as rgba().
            const rgba = (text) => {
              const srgb = /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+) \/ ([\d.]+)\)/.exec(text);
              if (srgb) return [...srgb.slice(1, 4).map((c) => Math.round(Number(c) * 255)), Number(srgb[4])];
              const legacy = /rgba\((\d+), (\d+), (\d+), ([\d.]+)\)/.exec(text);
              return legacy ? legacy.slice(1, 5).map(Number) : text;
            };
            // A settings column at two widths: its form goes to one column below 560 px.
            const columns = (width) => {
              const holder = add(`<div style="width:${width}px"><div class="mset"><div class="form">` +
                                 `<span>a</span><span>b</span></div></div></div>`);
              return getComputedStyle(holder.querySelector('.form')).gridTemplateColumns.split(' ').length;
            };
            return {
              supports: [CSS.supports('color', 'color-mix(in srgb, red 50%, blue)'),
                         CSS.supports('color', 'light-dark(black, white)'),
                         CSS.supports('container-type', 'inline-size')],
              primary: root.getPropertyValue('--primary').trim(),
              onPrimary: root.getPropertyValue('--on-primary').trim(),
              ring: rgba(getComputedStyle(button).boxShadow),
              wide: columns(720),
              narrow: columns(500),
            };)");
        ASSERT_TRUE(styles && styles->contains("result")) << (styles ? styles->dump() : harness.diagnostics());
        const json& result = (*styles)["result"];
        EXPECT_EQ(result["supports"], (json{true, true, true})) << result.dump();
        EXPECT_EQ(result["primary"], dark ? "#f4a57b" : "#4b2735") << result.dump();
        if (dark) {
            EXPECT_EQ(result["onPrimary"], "#34232b") << result.dump();
        }
        // 55 % of the primary colour over transparent.
        const json ring = dark ? json{244, 165, 123, 0.55} : json{75, 39, 53, 0.55};
        EXPECT_EQ(result["ring"], ring) << result.dump();
        EXPECT_GT(result["wide"].get<int>(), 1) << result.dump();
        EXPECT_EQ(result["narrow"], 1) << result.dump();
        harness.stop(app);
    }
}

TEST(InterfaceTests, TheWelcomeWindowIsRevealedByItsFirstFitAndEscapeCancelsOnboarding) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "signedOut"}, {"username", nullptr}})));
    // Only the page's fit can reveal the window within the test.
    AppProcess app =
        harness.launch(Launch{.arguments = {"--background"}, .environment = {"VELKO_TEST_REVEAL_DELAY_MS=600000"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_TRUE(harness.activate("test-onboarding", "(false, 'shown')"));
    auto opened = harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'welcome'});");
    ASSERT_TRUE(opened && opened->contains("result")) << harness.diagnostics();
    ASSERT_TRUE(page_loaded(harness, "welcome")) << harness.diagnostics();
    const json welcome = wait_geometry(harness, "welcome", {{"visible", true}, {"mapped", true}});
    ASSERT_EQ(welcome.value("visible", false), true) << welcome.dump() << harness.diagnostics();
    EXPECT_EQ(welcome["decorated"], true) << welcome.dump();
    ASSERT_EQ(harness.eval_until("welcome", "return document.querySelector('.onboarding') !== null;", true), true);

    // Escape, as the keyboard delivers it to the web view.
    ASSERT_TRUE(harness.activate("test-key", "('welcome', 'Escape')"));
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {
        auto all = harness.windows();
        closed = all && !all->contains("welcome");
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << harness.diagnostics();
    std::vector<json> cancelled;
    for (int i = 0; i < 600 && cancelled.empty(); ++i) {
        cancelled = requests_named(harness.host_log(), "cancelOnboarding");
        if (cancelled.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(cancelled.size(), 1u) << harness.diagnostics();
    harness.stop(app);
}

// Settings opened from the page of a popover started in the background,
// under the window manager: its geometry once placed and focused.
void open_settings(AppHarness& harness, const AppProcess& app, json& first) {
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_TRUE(harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: 'settings'});"));
    ASSERT_TRUE(page_loaded(harness, "settings")) << harness.diagnostics();
    // Mapped is not yet placed: the window manager moves a new window to its
    // place after it is mapped, and a loaded machine shows the window at the
    // corner first. It gives the window the focus once it has taken it in.
    first = wait_geometry(harness, "settings", {{"visible", true}, {"mapped", true}, {"active", true}});
    ASSERT_EQ(first.value("mapped", false), true) << first.dump() << harness.diagnostics();
}

TEST(InterfaceTests, TheSettingsWindowKeepsItsWidthAndTopLeftCornerAcrossItsTabs) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    json first;
    ASSERT_NO_FATAL_FAILURE(open_settings(harness, app, first));
    // Each tab, twice round; after its click the test waits for one fit of
    // the window to the tab's height, as the page itself asks for.
    for (int round = 0; round < 2; ++round) {
        for (const std::string tab : {"general", "routing", "account", "updates", "agents", "support"}) {
            const auto fitted = harness.eval("settings", "document.querySelector('.tab[data-tab=\"" + tab +
                                                             "\"]').click(); await new Promise(requestAnimationFrame); "
                                                             "return await window.__VELKO__.invoke('fit_window', "
                                                             "{height: document.documentElement.scrollHeight});");
            ASSERT_TRUE(fitted && fitted->contains("result")) << tab << " " << harness.diagnostics();
            const auto now = harness.geometry();
            ASSERT_TRUE(now) << harness.diagnostics();
            const json settings = (*now)["settings"];
            EXPECT_EQ(settings["width"], first["width"]) << tab << " " << settings.dump();
            EXPECT_EQ(settings["x"], first["x"]) << tab << " " << settings.dump();
            EXPECT_EQ(settings["y"], first["y"]) << tab << " " << settings.dump();
            // The page gets the whole size it asked for, inside the frame
            // the window draws itself: as wide as the window's definition,
            // as tall as its content, with nothing to scroll.
            const json view = harness.eval_until(
                "settings",
                "const e = document.documentElement; return window.innerWidth === 720 && "
                "window.innerHeight === e.scrollHeight ? 'fits' : [window.innerWidth, window.innerHeight, "
                "e.scrollHeight];",
                "fits", std::chrono::seconds(20));
            EXPECT_EQ(view, "fits") << tab << " " << settings.dump();
        }
    }
    harness.stop(app);
}

TEST(InterfaceTests, AFitBackToTheSizeAWindowStillHasWhileItsGrowingWaitsIsKept) {
    // The page asks for more, then for what it had, before the window
    // manager answers the first: the window ends as the page last asked,
    // not at the size it was on its way to.
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "disconnected"}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    json first;
    ASSERT_NO_FATAL_FAILURE(open_settings(harness, app, first));
    const json settled =
        harness.eval_until("settings", "return window.innerHeight === document.documentElement.scrollHeight;", true,
                           std::chrono::seconds(20));
    ASSERT_EQ(settled, true) << harness.diagnostics();
    ASSERT_TRUE(harness.pause_window_manager(true));
    const auto asked = harness.eval("settings",
                                    "const h = document.documentElement.scrollHeight; "
                                    "await window.__VELKO__.invoke('fit_window', {height: h + 80}); "
                                    "await window.__VELKO__.invoke('fit_window', {height: h}); return h;");
    ASSERT_TRUE(harness.pause_window_manager(false));
    ASSERT_TRUE(asked && (*asked)["result"].is_number()) << harness.diagnostics();
    const int height = (*asked)["result"].get<int>();
    // Long enough for the first answer and any after it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const json view = harness.eval_until("settings", "return window.innerHeight;", height, std::chrono::seconds(20));
    EXPECT_EQ(view, height) << harness.diagnostics();
    harness.stop(app);
}

TEST(InterfaceTests, TheWindowButtonsCoverNoControlOfThePage) {
    AppHarness harness({.window_manager = true});
    harness.write_script(answering(snapshot({{"phase", "signedOut"}, {"username", nullptr}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    ASSERT_TRUE(harness.activate("test-onboarding", "(false, 'shown')"));
    for (const std::string label : {"welcome", "settings"}) {
        ASSERT_TRUE(
            harness.eval("main", "return await window.__VELKO__.invoke('open_surface', {label: '" + label + "'});"));
        ASSERT_TRUE(page_loaded(harness, label)) << harness.diagnostics();
        const json shown = wait_geometry(harness, label, {{"visible", true}, {"mapped", true}});
        ASSERT_EQ(shown.value("mapped", false), true) << label << " " << harness.diagnostics();
    }
    ASSERT_EQ(harness.eval_until("welcome", "return document.querySelector('.onboarding-language') !== null;", true),
              true);
    // Every control the page draws, in its own coordinates.
    const std::string controls =
        "return [...document.querySelectorAll('button, a, input, select, textarea, [data-action]')]"
        ".filter((e) => e.getClientRects().length > 0).map((e) => { const r = e.getBoundingClientRect(); "
        "return {x: r.x, y: r.y, width: r.width, height: r.height, text: e.textContent.trim().slice(0, 24)}; });";
    auto overlap = [](const json& a, const json& b) {
        return a["x"].get<double>() < b["x"].get<double>() + b["width"].get<double>() &&
               b["x"].get<double>() < a["x"].get<double>() + a["width"].get<double>() &&
               a["y"].get<double>() < b["y"].get<double>() + b["height"].get<double>() &&
               b["y"].get<double>() < a["y"].get<double>() + a["height"].get<double>();
    };
    const auto geometry = harness.geometry();
    ASSERT_TRUE(geometry) << harness.diagnostics();
    for (const std::string label : {"welcome", "settings"}) {
        const json buttons = (*geometry)[label]["titleBarButtons"];
        ASSERT_FALSE(buttons.empty()) << label << " " << geometry->dump();
        const auto drawn = harness.eval(label, controls);
        ASSERT_TRUE(drawn && (*drawn)["result"].is_array()) << label << " " << harness.diagnostics();
        for (const auto& button : buttons) {
            for (const auto& control : (*drawn)["result"]) {
                EXPECT_FALSE(overlap(button, control)) << label << ": " << button.dump() << " over " << control.dump();
            }
        }
    }
    harness.stop(app);
}

TEST(InterfaceTests, ThePopoversSupportLinkOpensSettingsOnSupportWithTheDraft) {
    AppHarness harness;
    harness.write_script(answering(snapshot({{"phase", "access"}, {"access", "expired"}, {"error", "promo_invalid"}})));
    AppProcess app = harness.launch(Launch{.arguments = {"--background"}});
    ASSERT_TRUE(harness.wait_ready()) << harness.output(app);
    ASSERT_TRUE(page_loaded(harness, "main")) << harness.diagnostics();
    const std::string link =
        "return document.querySelector('[data-action=\"open-support\"][data-contextual=\"true\"]') !== null;";
    ASSERT_EQ(harness.eval_until("main", link, true), true) << harness.diagnostics();
    const std::string draft =
        "Здравствуйте! Не получается активировать доступ к Велко. Помогите, пожалуйста.\n\nВелко VPN 0.4.5, macOS.";
    const std::string shown_support =
        "const tab = document.querySelector('.tab.sel')?.getAttribute('data-tab') ?? null;"
        "return [tab, document.querySelector('#support-draft')?.value ?? null];";

    // Settings not open yet: the new window takes the request from storage.
    harness.eval("main", clicked_support);
    ASSERT_TRUE(page_loaded(harness, "settings")) << harness.diagnostics();
    EXPECT_EQ(harness.eval_until("settings", shown_support, json{"support", draft}), (json{"support", draft}))
        << harness.diagnostics();

    // Settings open on another tab: the request crosses over as a storage event.
    harness.eval("settings", "document.querySelector('.tab[data-tab=\"general\"]').click(); return true;");
    ASSERT_EQ(harness.eval_until("settings", "return document.querySelector('.tab.sel')?.getAttribute('data-tab');",
                                 "general"),
              "general");
    harness.eval("main", clicked_support);
    EXPECT_EQ(harness.eval_until("settings", shown_support, json{"support", draft}), (json{"support", draft}))
        << harness.diagnostics();
    harness.stop(app);
}

}  // namespace
}  // namespace wrenfield
